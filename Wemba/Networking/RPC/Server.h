#pragma once

#include <QObject>

namespace RPC {

namespace Protocol {
class Map;
}

// An object that serves procedures: expose registers its handlers on the
// device's protocol map, on the main thread, before connections are accepted.
class Server : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Server() override;

    virtual void expose(Protocol::Map& map) = 0;
};

} // namespace RPC
