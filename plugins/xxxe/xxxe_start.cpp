// Entry of the xxencode plug-in.
#include "plugins/common/plugin.h"
#include "plugins/xuue/textblocks.h"

PLUGIN_ENTRY int32_t XXXE_Start(int32_t argc, char** argv) {
  return textblocks::Extract(textblocks::Encoding::kXx, argc, argv);
}
