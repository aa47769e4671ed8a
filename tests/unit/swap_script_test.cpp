/*
 * Checks the builders for the self-swap scripts and the Windows command-line quoting. The Windows
 * script must match a fixed text exactly. The environment builder must hand each path through as a
 * name/value pair. Quoting must follow the standard rules for blanks, tabs, quotes and trailing
 * backslashes.
 */
#include <gtest/gtest.h>

#include "platform.h"
#include "swap_script.h"

TEST(SwapScript, WindowsScriptTakesThePathsFromItsEnvironment) {
  // The batch text refers to its paths only through the three environment variables, each quoted
  // once, so no path is ever written into the script. It deletes the target in a loop with a
  // one-second wait until the file is gone, then moves the new file in and starts it again from
  // its folder.
  const std::string expected =
      "@echo off\n"
      "setlocal\n"
      "set T=\"%ZORV_SWAP_TARGET%\"\n"
      "set N=\"%ZORV_SWAP_NEW%\"\n"
      "set W=\"%ZORV_SWAP_DIR%\"\n"
      ":loop\n"
      "del /F /Q %T% >NUL 2>&1\n"
      "if exist %T% (\n"
      "\ttimeout /t 1 >NUL\n"
      "\tgoto loop\n"
      ")\n"
      "move /Y %N% %T%\n"
      "cd /d %W%\n"
      "start \"\" %T% --resume-self\n"
      "endlocal\n";
  EXPECT_EQ(swapscript::windowsScript(), expected);
}

TEST(SwapScript, PathsTravelUnchangedWhateverTheyHold) {
  // A percent sign, a blank and non-ASCII letters are all characters that would be awkward inside
  // batch text; here they must arrive byte for byte.
  const std::string exe = "C:\\Games\\100% 張三\\zorv-updater.exe";
  const std::string newExe = "C:\\Users\\张三\\AppData\\Local\\Temp\\zorv-updater\\staging\\_self\\u.exe.new";
  const std::string dir = "C:\\Games\\100% 張三";
  auto env = swapscript::environment(exe, newExe, dir, 4242);
  // There are four entries in fixed order: target, new file, folder, and the number as decimal
  // text. Only the first entry's name is checked.
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"ZORV_SWAP_TARGET", exe}));
  EXPECT_EQ(env[1].second, newExe);
  EXPECT_EQ(env[2].second, dir);
  EXPECT_EQ(env[3].second, "4242");
  // The scripts never carry a path of their own.
  EXPECT_EQ(swapscript::windowsScript().find("Games"), std::string::npos);
  EXPECT_EQ(swapscript::posixScript().find("Games"), std::string::npos);
}

TEST(SwapScript, StandardWindowsQuoting) {
  struct Case {
    std::vector<std::string> argv;
    const char* line;
  } cases[] = {
      {{"cmd", "/C", "start", "", "/MIN", "C:\\t\\self_swap.bat"}, "cmd /C start \"\" /MIN C:\\t\\self_swap.bat"},
      {{"cmd", "/C", "start", "", "/MIN", "C:\\My Temp\\self_swap.bat"}, "cmd /C start \"\" /MIN \"C:\\My Temp\\self_swap.bat\""},
      {{"a", "tab\there"}, "a \"tab\there\""},
      {{"a", "say \"hi\""}, "a \"say \\\"hi\\\"\""},
      {{"a", "C:\\dir with blank\\"}, "a \"C:\\dir with blank\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::quoteWindowsCommandLine(c.argv), c.line);
}
