// mailconsole: the administration console of the mail services.
#include <QApplication>

#include "console/mailconsole/app.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  console::ConsoleOptions options;
  if (argc > 1) options.argument = argv[1];
  return console::RunConsole(options);
}
