#pragma once

#include "Wemba/Networking/Stream/Receiver.h"

namespace TCP {

// The accepting side of a TCP stream (TLS, where published, ends in front of
// the listener).
class Receiver : public Stream::Receiver {
    Q_OBJECT
public:
    using Stream::Receiver::Receiver;
};

} // namespace TCP
