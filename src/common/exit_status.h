#ifndef TAVRIN_COMMON_EXIT_STATUS_H_
#define TAVRIN_COMMON_EXIT_STATUS_H_

namespace tavrin {

/// Exit statuses of the process.
inline constexpr int kExitDelivered = 0;     // a 200 answer was written out
inline constexpr int kExitFailed = 1;        // a failure was reported, and
                                             // the message was not delivered
inline constexpr int kExitCommandLine = 2;   // bad command line, or -h
inline constexpr int kExitRefused = 3;       // the service refused the
                                             // message in its 200 answer
inline constexpr int kExitMaybeDelivered = 4;  // a failure after the message
                                               // went out: the service may
                                               // have delivered it

}  // namespace tavrin

#endif  // TAVRIN_COMMON_EXIT_STATUS_H_
