#pragma once

#include "Pylvan/Model/Entry.h"
#include "Pylvan/Mount/Mountable.h"

#include <QMutex>
#include <QTimer>

#include <memory>

class Dir;

// The trash folder beside the projects of the mounted tree, so that a file
// manager can delete by moving an item under "files" (its description under
// "info"). It keeps nothing: files in it stay empty, written bytes are
// dropped, and the whole tree goes back to the two empty folders one second
// after the last change, and on every mount and unmount.
//
//   MountableTrash trash(".Trash-1000");
//   trash.mkfile("/files/old.txt", false);   // true; 1 s later it is gone
//
// Changes are only accepted under "/info" and "/files" (a plain prefix
// test). Any thread may call it; the countdown is restarted on the trash's
// own thread through the startTimer signal.
class MountableTrash : public Mountable {
    Q_OBJECT

public:
    // Countdown of the reset after the last change.
    static constexpr int resetDelayMs = 1000;

    explicit MountableTrash(const QString& name, QObject* parent = nullptr);
    ~MountableTrash() override;

    EntryPtr entryFromPath(const QString& path) const;

    void onMount() override;
    void onUnmount() override;
    QString name() const override;
    bool setName(const QString& name) override;
    std::optional<Stat> statEntry(const QString& path) const override;
    std::optional<Mountable::Listing> listEntries(const QString& path) const override;
    // False for "/info" and "/files" themselves.
    bool remove(const QString& path) override;
    // Makes the folder and its missing parents; restarts the countdown even
    // when the folder exists (false then).
    bool mkdir(const QString& path) override;
    bool rename(const QString& oldPath, const QString& newPath) override;
    bool copy(const QString& from, const QString& to) override;
    bool setModificationTime(const QString& path, quint64 time) override;
    // An empty file.
    bool mkfile(const QString& path, bool flag) override;
    bool writable(const QString& path) const override;
    // Every open succeeds and records nothing.
    bool open(const QString& path, Mountable::FileHandle handle, Mountable::Flags flags) override;
    // Nothing is ever stored, so nothing is read: 0, and the buffer stays
    // untouched.
    qint64 read(const Mountable::FileHandle& handle, quint64 offset, quint64 length, char* data) const override;
    // The bytes are dropped; the length is reported as written.
    qint64 write(const Mountable::FileHandle& handle, quint64 offset, quint64 length, const char* data) override;
    bool truncate(const Mountable::FileHandle& handle, quint64 size) override;
    bool close(const Mountable::FileHandle& handle) override;

    // Sets the countdown (tests shorten it); on the trash's thread.
    void setResetDelay(int milliseconds);

signals:
    void startTimer();

public slots:
    // Back to the two empty folders.
    void reset();

private slots:
    void startTimerInternal();

private:
    mutable QMutex _mutex;
    QString _name;
    std::shared_ptr<Dir> _root;
    QTimer _timer;
};
