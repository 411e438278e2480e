#pragma once

#include "Wemba/Logging/EventLog/Event.h"

#include <QByteArray>
#include <QException>
#include <QString>

#include <map>

// The base of every exception of the system. It carries a whole event: frames
// of context (newest first) with named values and source locations. It derives
// from QException so that it can cross a QFuture (clone() and raise()).
class Exception : public QException {
public:
    Exception(const QString& message, const std::map<QString, QString>& namedValues,
              const EventLog::SourceCodeLocation& location);
    explicit Exception(const EventLog::Event& event);
    Exception(const Exception& other) = default;
    ~Exception() override = default;

    // "<location of the first frame>: <description 1>: <description 2>...".
    const char* what() const noexcept override;
    void raise() const override = 0;
    Exception* clone() const override = 0;

    // The description of the first (outermost) frame.
    QString message() const;
    const EventLog::Event& event() const { return _event; }

protected:
    EventLog::Event withFrameEvent(const QString& description, const std::map<QString, QString>& namedValues,
                                   const EventLog::SourceCodeLocation& location) const;

    EventLog::Event _event;
    mutable QByteArray _what;
};

// Declares the members every concrete exception class repeats.
#define WEMBA_EXCEPTION_BODY(Class, Base)                                                  \
public:                                                                                    \
    Class(const QString& message, const std::map<QString, QString>& namedValues,           \
          const EventLog::SourceCodeLocation& location)                                    \
        : Base(message, namedValues, location)                                             \
    {                                                                                      \
    }                                                                                      \
    explicit Class(const EventLog::Event& event) : Base(event) {}                          \
    Class(const Class& other) = default;                                                   \
    void raise() const override { throw *this; }                                           \
    Class* clone() const override { return new Class(*this); }

#define WEMBA_EXCEPTION_WITH_FRAME(Class)                                                  \
    Class withFrame(const QString& description, const std::map<QString, QString>& namedValues, \
                    const EventLog::SourceCodeLocation& location) const                    \
    {                                                                                      \
        Class copy(*this);                                                                 \
        copy._event = withFrameEvent(description, namedValues, location);                  \
        return copy;                                                                       \
    }
