#pragma once
// OpenCV's parallel loops on the row pool. Left to itself, OpenCV runs its loops on a thread pool
// of its own beside the row pool's workers: twice as many threads as cores contend for them, and
// its workers spin and yield between the many short loops of a stage such as the dense flows, so
// a loop that waits on a thread the machine has set aside stalls its caller. Served by the row
// pool (see row_blocks.h), OpenCV's loops and the row loops share one set of workers. OpenCV still
// splits each loop into the same stripes, whatever runs them, so its results do not change;
// cv::getNumThreads() and cv::setNumThreads() keep their meaning (the threads a loop may use, its
// caller included), and cv::getThreadNum() answers the thread's place in the loop it runs.
//
// OpenCV's choice of loops is not guarded against loops running meanwhile: the plug-in hands them
// over at its global setup, before any render of its own starts, and takes them back when it is
// unloaded, once its setdown has joined every thread it started.

namespace quorbelix {

// Hands OpenCV's parallel loops to the row pool, keeping OpenCV's thread count. Once is enough;
// a later call changes nothing. Where that fails (out of memory), OpenCV keeps its own loops.
void ServeOpenCvLoopsOnRowPool() noexcept;

// Gives OpenCV back its own loops, if they were handed to the row pool: before the module that
// holds the pool goes away, since OpenCV would keep calling into it.
void ReturnOpenCvLoops() noexcept;

// True while OpenCV's loops run on the row pool.
bool OpenCvLoopsOnRowPool() noexcept;

}  // namespace quorbelix
