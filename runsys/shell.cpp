#include "shell.h"

#include "environment.h"
#include "error_kind.h"
#include "launch.h"

unsigned long windows_version;

static char run_switch[] = "/c";
static char windows95_shell[] = "command.com";
static char windows_nt_shell[] = "cmd.exe";

int run_shell_command(char *command_text) {
  // COMSPEC is taken exactly as the environment holds it, quotes, blanks and an empty value
  // included, and is not looked for along PATH: a bare name there means the current
  // directory. Callers rely on exactly this.
  char *comspec = (char *)find_environment("COMSPEC");
  char *arguments[] = {comspec, run_switch, command_text, nullptr};
  if (comspec != nullptr) {
    int result = launch_no_path_search(comspec, arguments);
    if (start_nothing_else(result))
      return result;
    // Only a shell that is not there, or not to be had, gives way to the fallback; any
    // other failure (no memory, say) ends the run with -1.
    if (last_error_kind != ERROR_KIND_FILE_NOT_FOUND && last_error_kind != ERROR_KIND_ACCESS_DENIED)
      return -1;
  }
  // The fallback's name, bare, is also the first word of its command line, even when the
  // shell is found in a directory along PATH.
  bool windows95_family = (windows_version & 0x80000000UL) != 0;
  arguments[0] = windows95_family ? windows95_shell : windows_nt_shell;
  return launch_path_search(arguments[0], arguments);
}
