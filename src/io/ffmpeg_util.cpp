#include "io/ffmpeg_util.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tessarine::io {

namespace {

thread_local std::string last_message;

void log_callback(void*, int level, const char* format, va_list args) noexcept {
  // The first error line since the last clear names the cause; later lines
  // are generic follow-ups ("decode_frame() failed").
  if (level > AV_LOG_ERROR || !last_message.empty()) return;
  char line[512];
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) return;
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return;
  try {
    last_message.assign(text);
  } catch (...) {
    // Keep the previous line; an error text without detail is still an error.
  }
}

}  // namespace

void install_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(log_callback); });
}

void clear_library_message() { last_message.clear(); }

std::string last_library_message() { return last_message; }

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::string library_error_text(int code) {
  std::string text = av_error_text(code);
  if (!last_message.empty()) text += " (" + last_message + ")";
  return text;
}

}  // namespace tessarine::io
