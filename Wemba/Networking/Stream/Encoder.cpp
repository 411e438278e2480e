#include "Wemba/Networking/Stream/Encoder.h"

#include <QFutureInterface>

namespace Stream {

Encoder::~Encoder() = default;

QFuture<QByteArray> Encoder::encodeLater(const QByteArray& packet)
{
    const QByteArray frame = encode(packet);
    QFutureInterface<QByteArray> future(QFutureInterfaceBase::Started);
    future.reportFinished(&frame);
    return future.future();
}

} // namespace Stream
