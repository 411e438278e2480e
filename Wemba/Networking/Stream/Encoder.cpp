/*
 * Gives the abstract encoder's virtual destructor its one out-of-line definition.
 */
#include "Wemba/Networking/Stream/Encoder.h"

namespace Stream {

Encoder::~Encoder() = default;

} // namespace Stream
