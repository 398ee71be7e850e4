#include "interpreter.h"

#include "job.h"

static const char interpreter_path[] = "C:\\COMMAND.COM";

// What the self-test has put at C:\COMMAND.COM. The console's handler runs on a thread of its
// own while a check runs: the lock keeps it and the checks from changing it at once.
static CRITICAL_SECTION lock;
static bool taken;   // interpreter_take succeeded: only then is anything put there
static bool stopped; // by Ctrl+C or a closing window: nothing is put there again
static bool removed_on_stop;
static InterpreterNeed placed = INTERPRETER_NONE;

InterpreterNeed interpreter_need(const char *value) {
  if (value != nullptr && text_equal(value, "child"))
    return INTERPRETER_CHILD;
  if (value != nullptr && text_equal(value, "dir"))
    return INTERPRETER_DIR;
  if (value != nullptr && text_equal(value, "no"))
    return INTERPRETER_NONE;
  return INTERPRETER_ANY;
}

// Removes what was placed; a running child's file cannot go yet, so it is tried again for a
// while (the child ends with its check, or with the job a Ctrl+C ends).
static bool remove_placed() {
  for (int tries = 0; placed != INTERPRETER_NONE && tries < 100; tries++) {
    BOOL removed = placed == INTERPRETER_DIR ? RemoveDirectoryA(interpreter_path)
                                             : DeleteFileA(interpreter_path);
    if (removed)
      placed = INTERPRETER_NONE;
    else
      Sleep(100);
  }
  return placed == INTERPRETER_NONE;
}

// Copies the test child there, or makes a folder: neither replaces anything that is there.
static bool place(const Pc *pc, InterpreterNeed need) {
  bool done;
  if (need == INTERPRETER_DIR) {
    done = CreateDirectoryA(interpreter_path, nullptr) != 0;
  } else {
    Bytes child = {};
    bytes_text(&child, pc->folder);
    bytes_text(&child, "\\child.exe");
    done = CopyFileA(child.data, interpreter_path, TRUE) != 0;
  }
  if (done)
    placed = need;
  return done;
}

static BOOL WINAPI on_console_event(DWORD) {
  EnterCriticalSection(&lock);
  stopped = true;
  job_end_running();
  removed_on_stop = remove_placed();
  LeaveCriticalSection(&lock);
  // Handled: the run stops after the check it was in and says so. A closing window ends the
  // process once this returns, with C:\COMMAND.COM gone already.
  return TRUE;
}

static DWORD WINAPI interrupt_thread(void *) {
  on_console_event(CTRL_C_EVENT);
  return 0;
}

bool interpreter_take(const Pc *pc, Bytes *why) {
  InitializeCriticalSection(&lock);
  if (GetFileAttributesA(interpreter_path) != 0xFFFFFFFF) {
    bytes_text(why, "C:\\COMMAND.COM is there already: the self-test leaves it as it is");
    return false;
  }
  if (!place(pc, INTERPRETER_CHILD)) {
    DWORD error = GetLastError();
    bytes_text(why, "C:\\COMMAND.COM cannot be written (error ");
    bytes_decimal(why, error);
    bytes_text(why, "): it may need an administrator");
    return false;
  }
  taken = true;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return true;
}

bool interpreter_prepare(const Pc *pc, InterpreterNeed need, Bytes *problems) {
  if (!taken || need == INTERPRETER_ANY)
    return true;
  EnterCriticalSection(&lock);
  bool ready = placed == need;
  if (!ready && !stopped)
    ready = remove_placed() && (need == INTERPRETER_NONE || place(pc, need));
  LeaveCriticalSection(&lock);
  if (!ready) {
    bytes_text(problems, "could not make C:\\COMMAND.COM ");
    bytes_text(problems, need == INTERPRETER_CHILD ? "the test child"
                         : need == INTERPRETER_DIR ? "a folder"
                                                   : "absent");
    bytes_text(problems, " for this check\r\n");
  }
  return ready;
}

bool interpreter_give_back() {
  if (!taken)
    return true;
  EnterCriticalSection(&lock);
  bool removed = remove_placed();
  LeaveCriticalSection(&lock);
  return removed;
}

bool interpreter_run_stopped(bool *removed) {
  if (!taken)
    return false;
  EnterCriticalSection(&lock);
  bool answer = stopped;
  if (removed != nullptr)
    *removed = removed_on_stop;
  LeaveCriticalSection(&lock);
  return answer;
}

void interpreter_interrupt() {
  typedef BOOL(WINAPI * Generate)(DWORD, DWORD);
  HMODULE kernel32 = GetModuleHandleA("KERNEL32.DLL");
  Generate generate =
      kernel32 == nullptr
          ? nullptr
          : (Generate)(void (*)())GetProcAddress(kernel32, "GenerateConsoleCtrlEvent");
  if (generate != nullptr && generate(CTRL_C_EVENT, 0))
    return;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, interrupt_thread, nullptr, 0, &id);
  if (thread != nullptr)
    CloseHandle(thread);
}
