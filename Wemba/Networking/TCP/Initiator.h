#pragma once

#include "Wemba/Networking/Stream/Initiator.h"

namespace TCP {

// The dialling side of a TCP or TLS stream.
class Initiator : public Stream::Initiator {
    Q_OBJECT
public:
    using Stream::Initiator::Initiator;
};

} // namespace TCP
