#pragma once
// The pool OpenCV's parallel loop runs on in the test programs.
//
// In ordinary builds that is OpenCV's own pool. OpenCV's pool is built without ThreadSanitizer,
// which therefore cannot see a loop hand its ranges to the workers and take them back: every row
// body would be reported as racing with its caller. Thread-sanitized test programs therefore run
// OpenCV's loops on a small pool compiled here with the sanitizer (three workers beside the
// calling thread), installed before main. The loops stay parallel, so races between the row
// bodies of one loop, and between a loop and other threads, are reported.

#include <memory>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <set>
#include <string>

namespace quorbelix::testing {

// The backend this program's loops run on: null for OpenCV's own pool. A test that installs
// another backend for a while puts this one back.
std::shared_ptr<cv::parallel::ParallelForAPI> TestParallelLoopBackend();

// The calling thread's name, as the system lists it.
std::string CurrentThreadName();

// The names of the threads other than the caller that run stripes of one OpenCV loop. A stripe
// waits (up to five seconds, and only until one wait has run out) for a second thread to run one,
// so that helpers take part wherever OpenCV's loops can have them.
std::set<std::string> OpenCvLoopHelperNames();

}  // namespace quorbelix::testing
