#pragma once

#include <QJsonObject>
#include <QString>

#include <chrono>

namespace RPC::Latency {

// One finished RPC exchange of the latency table.
struct Row {
    // When the request was logged; only for expiry, never shown.
    std::chrono::steady_clock::time_point requestTime;
    // The peer's key in base64url, 43 characters.
    QString peerKey;
    // "out" for a request this device sent, "in" for one it served.
    QString direction;
    // The procedure's readable name, or "unknown".
    QString protocol;
    // "success" or "failure".
    QString status;
    // The duration of the exchange in milliseconds, rounded up.
    long long time = 0;

    using TextField = QString Row::*;

    // The text field that a filter or a grouping names: "peerkey",
    // "direction", "protocol" or "status", exactly. Throws InvalidInput
    // "Invalid latency column: <name>" for any other name, "time" included.
    static TextField column(const QString& name);

    // {"peerkey", "direction", "protocol", "status", "time"}.
    QJsonObject toJson() const;
};

} // namespace RPC::Latency
