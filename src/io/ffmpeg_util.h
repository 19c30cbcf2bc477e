// FFmpeg's log and error texts, for the decoding layer only.
//
// FFmpeg's log output never reaches the terminal: `install_library_log`
// (idempotent, thread-safe) routes it to a callback that keeps the first
// error-level line of the calling thread since the last clear, so a decoding error can name the
// library's detail ("CRC error at PTS 0") instead of a bare error code.
// Decoders run with one thread on the caller's thread, so the line belongs to
// the call that logged it.
#pragma once

#include <string>

namespace tessarine::io {

void install_library_log();
void clear_library_message();
// The first error-level line FFmpeg logged on this thread since the last clear.
std::string last_library_message();

// av_strerror's text for an FFmpeg error code.
std::string av_error_text(int code);
// That text, followed by the logged detail in parentheses when there is one.
std::string library_error_text(int code);

}  // namespace tessarine::io
