#include "LogCapture.h"

#include "Wemba/Logging/Log.h"

#include <atomic>
#include <vector>

namespace TestSupport {

namespace {

// Stands in front of the process log: passes every event on to the log it
// replaced and to every live capture. Never deleted, so threads that still
// hold it keep a valid object.
class Tap : public LogInterface {
public:
    void write(const LogEvent& event) override
    {
        if (LogInterface* next = _next.load(std::memory_order_acquire))
            next->write(event);
        std::lock_guard<std::mutex> lock(_mutex);
        for (LogCapture* capture : _captures)
            capture->record(event);
    }

    void add(LogCapture* capture)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (&_logInstance() != this) {
            // Installed for the first time, or Logging::init replaced it.
            LogInterface* previous = Logging::exchangeLog(this);
            if (previous != this)
                _next.store(previous, std::memory_order_release);
        }
        _captures.push_back(capture);
    }

    void remove(LogCapture* capture)
    {
        // Taking the lock waits for writes in progress, so no write reaches a
        // capture after this returns.
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto it = _captures.begin(); it != _captures.end(); ++it) {
            if (*it == capture) {
                _captures.erase(it);
                break;
            }
        }
    }

private:
    std::atomic<LogInterface*> _next{nullptr};
    std::mutex _mutex;
    std::vector<LogCapture*> _captures;
};

Tap& tap()
{
    static Tap* instance = new Tap;
    return *instance;
}

} // namespace

LogCapture::LogCapture()
{
    tap().add(this);
}

LogCapture::~LogCapture()
{
    tap().remove(this);
}

void LogCapture::record(const LogEvent& event)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(event);
}

QList<LogEvent> LogCapture::events() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    QList<LogEvent> copy;
    copy.reserve(static_cast<int>(_events.size()));
    for (const LogEvent& event : _events)
        copy.append(event);
    return copy;
}

QStringList LogCapture::messages() const
{
    QStringList result;
    for (const LogEvent& event : events())
        result << event.message();
    return result;
}

QStringList LogCapture::fullMessages() const
{
    QStringList result;
    for (const LogEvent& event : events())
        result << event.fullMessage();
    return result;
}

bool LogCapture::contains(Severity severity, const QString& text) const
{
    for (const LogEvent& event : events()) {
        if (event.severity == severity && event.message().contains(text))
            return true;
    }
    return false;
}

int LogCapture::count(Severity severity) const
{
    int n = 0;
    for (const LogEvent& event : events()) {
        if (event.severity == severity)
            ++n;
    }
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _events.clear();
}

} // namespace TestSupport
