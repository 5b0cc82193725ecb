// A stand-in for a mail service or an outside tool. It reads what to do from
// "<argv[0]>.mode": "run" (the default: run until SIGTERM), "exit" (end at once) or
// "ignoreterm" (keep running through SIGTERM). It appends its arguments and working
// folder to "<argv[0]>.log", one line per start, so tests see how it was run.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

static volatile sig_atomic_t stop = 0;
static void OnTerm(int) { stop = 1; }

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string mode = "run";
  std::ifstream modeFile(self + ".mode");
  if (modeFile) modeFile >> mode;
  {
    std::ofstream log(self + ".log", std::ios::app);
    char cwd[4096] = {};
    if (!getcwd(cwd, sizeof cwd - 1)) cwd[0] = 0;
    log << "cwd=" << cwd;
    for (int i = 1; i < argc; ++i) log << " [" << argv[i] << "]";
    log << "\n";
  }
  if (mode == "exit") return 3;
  if (mode == "ignoreterm") signal(SIGTERM, SIG_IGN);
  else signal(SIGTERM, OnTerm);
  // Never outlive a test run by much.
  for (int i = 0; i < 1200 && !stop; ++i) usleep(100000);
  return 0;
}
