// Entry of the uuencode plug-in.
#include "plugins/common/plugin.h"
#include "plugins/xuue/textblocks.h"

PLUGIN_ENTRY int32_t XUUE_Start(int32_t argc, char** argv) {
  return textblocks::Extract(textblocks::Encoding::kUu, argc, argv);
}
