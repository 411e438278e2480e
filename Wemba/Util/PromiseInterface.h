#pragma once

#include "Wemba/Logging/RuntimeException.h"

#include <QFutureInterface>
#include <QString>

// The shared state behind a Promise<T>: a QFutureInterface that starts running
// and, when it is destroyed unfinished, fails with the abandon message, so
// that whoever waits on its future learns that no result will come.
template <typename T>
class PromiseInterface : public QFutureInterface<T> {
public:
    explicit PromiseInterface(const QString& abandonMessage)
        : QFutureInterface<T>(QFutureInterfaceBase::State(QFutureInterfaceBase::Started | QFutureInterfaceBase::Running)),
          _abandonMessage(abandonMessage)
    {
    }

    ~PromiseInterface() override
    {
        if (!this->isFinished()) {
            this->reportException(RuntimeException(_abandonMessage, {}, HERE));
            this->reportFinished();
        }
    }

    PromiseInterface(const PromiseInterface&) = delete;
    PromiseInterface& operator=(const PromiseInterface&) = delete;

private:
    QString _abandonMessage;
};
