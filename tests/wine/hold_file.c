/* hold_file PATH MILLISECONDS: opens PATH with share mode 0, so that no other process may
 * read, write, rename or delete it, prints "held" once it has it, and lets go after
 * MILLISECONDS; with a negative number it lets go when its standard input ends (or a line
 * arrives), so a test releases the file exactly when it wants to. Prints "released" then.
 * Exit code 0 after letting go, 1 when the file could not be opened. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

static void say(const char* text) {
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, NULL);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fputs("usage: hold_file PATH MILLISECONDS\n", stderr);
    return 2;
  }
  HANDLE h = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "hold_file: cannot open (error %lu)\n", GetLastError());
    return 1;
  }
  say("held\n");
  long ms = wcstol(argv[2], NULL, 10);
  if (ms >= 0) {
    Sleep((DWORD)ms);
  } else {
    char c;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, NULL) && got == 1 && c != '\n') {
    }
  }
  CloseHandle(h);
  say("released\n");
  return 0;
}
