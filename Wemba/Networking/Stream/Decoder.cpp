#include "Wemba/Networking/Stream/Decoder.h"

namespace Stream {

Decoder::~Decoder() = default;

} // namespace Stream
