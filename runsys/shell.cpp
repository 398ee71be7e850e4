#include "shell.h"

#include "environment.h"
#include "error_kind.h"
#include "launch.h"

unsigned long windows_version;

static char run_switch[] = "/c";
static char windows95_shell[] = "command.com";
static char windows_nt_shell[] = "cmd.exe";

int run_shell_command(char *command_text) {
  char *comspec = (char *)find_environment("COMSPEC");
  char *arguments[] = {comspec, run_switch, command_text, nullptr};
  if (comspec != nullptr) {
    int result = launch_without_search(comspec, arguments);
    if (result != -1)
      return result;
    if (last_error_kind != ERROR_KIND_FILE_NOT_FOUND && last_error_kind != ERROR_KIND_ACCESS_DENIED)
      return -1;
  }
  bool windows95_family = (windows_version & 0x80000000UL) != 0;
  arguments[0] = windows95_family ? windows95_shell : windows_nt_shell;
  return launch_with_search(arguments[0], arguments);
}
