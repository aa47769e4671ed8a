#pragma once

#include <cstdint>
#include <string>

// Shows a message box owned by no window and returns when the user has closed it.
// Caption first, then the message.
void messageBox(const std::string& title, const std::string& text, uint32_t flags);
