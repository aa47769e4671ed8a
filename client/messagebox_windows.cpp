#include "messagebox_windows.h"

#include "platform.h"

void messageBox(const std::string& title, const std::string& text, uint32_t flags) {
  // A text holding a NUL character cannot be passed as a C string: it goes as a null pointer.
  const std::string* titleArg = title.find('\0') == std::string::npos ? &title : nullptr;
  const std::string* textArg = text.find('\0') == std::string::npos ? &text : nullptr;
  platform::messageBoxW(titleArg, textArg, flags);
}
