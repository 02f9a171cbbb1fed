#pragma once
// Large planes freed on a task beside the caller's work. Freeing a plane of tens of megabytes
// unmaps its pages, and while the kernel unmaps them no other thread of the process can map new
// memory: the next large allocation on the caller's thread would wait for the task. So the task
// first hands the plane's pages back to the system, which holds up no other thread's mapping,
// and then frees what is left, which is quick.

#include <cstddef>
#include <initializer_list>
#include <opencv2/core.hpp>
#include <span>

#include "imaging/task_group.h"

namespace quorbelix {

// Hands the storage of `planes` to a task of `group` and empties them; the task frees each one as
// ReleasePlane does. Without a group the planes are left as they are (their owners free them
// later); when no task can be given, whatever the task did not take is freed here.
void ReleasePlanesBeside(TaskGroup* group, std::initializer_list<cv::Mat*> planes);
// The same for planes gathered at run time: all of them on one task.
void ReleasePlanesBeside(TaskGroup* group, std::span<cv::Mat* const> planes);

// Frees `plane`. When it holds the last reference to an OpenCV allocation of at least 1 MiB, the
// whole pages inside that allocation are handed back to the system first (Linux; elsewhere the
// plane is simply released). A plane that shares its storage, or wraps memory it does not own,
// is only released, so no other holder's values change.
void ReleasePlane(cv::Mat& plane);

// The page hand-back of ReleasePlane without the release: afterwards the values on those whole
// pages read as 0 (Linux). Only for a plane about to be freed; answers whether pages were handed
// back.
bool ReturnPlanePages(cv::Mat& plane);

// The same hand-back for `size` bytes from `start` that the caller owns alone and is about to
// free: the whole pages inside the range (Linux, at least 1 MiB), answering whether it did.
bool ReturnPages(const void* start, std::size_t size);

}  // namespace quorbelix
