#ifndef TAVRIN_COMMON_EXIT_STATUS_H_
#define TAVRIN_COMMON_EXIT_STATUS_H_

namespace tavrin {

/// Exit statuses of the process.
inline constexpr int kExitDelivered = 0;     // a 200 answer was written out
inline constexpr int kExitFailed = 1;        // a failure was reported
inline constexpr int kExitCommandLine = 2;   // bad command line, or -h
inline constexpr int kExitRefused = 3;       // the service refused the
                                             // message in its 200 answer

}  // namespace tavrin

#endif  // TAVRIN_COMMON_EXIT_STATUS_H_
