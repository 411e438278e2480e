#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// Power-cut testing: runs a workload child process under the recording
// library (tests/PowerCut/PowerCutRecorder.c), then rebuilds the workload's
// directory as a power cut could have left it after every recorded sync,
// rename, name change and acknowledgement, under two models of the disk:
//   DataLost   names are as the process left them, file data as of each
//              file's last sync (never synced: empty), as with delayed
//              allocation;
//   Strict     also each directory's entries as of its last sync: a name
//              made, renamed or removed since is lost or back.
// The checker opens each rebuilt tree and compares it with the
// acknowledgements the workload had made (PowerCutReplay::acknowledge) by then.
//
//   TEST_CHILD(workload) { ... PowerCutReplay::acknowledge("commit 3"); ... }
//   PowerCutReplay replay;
//   ASSERT_EQ(replay.record("workload"), QString());
//   auto result = replay.check([](const QString& dir, const QStringList& acks) { return QString(); });
class PowerCutReplay {
public:
    enum class Model { DataLost, Strict };

    struct Failure {
        Model model;
        int cut;            // records applied
        QString reason;
    };
    struct Result {
        int cuts = 0;       // distinct trees checked, over both models
        int acknowledged = 0;
        std::vector<Failure> failures;
        // A line per failure (the first few), for a test's message.
        QString summary() const;
    };
    // Returns an empty string when the tree is as the acknowledgements promise.
    using Checker = std::function<QString(const QString& directory, const QStringList& acknowledgements)>;

    PowerCutReplay();
    ~PowerCutReplay();

    // The directory the workload works in (given to it as its only argument).
    QString workDirectory() const;

    // Runs the named child with the recorder loaded; returns why that failed, or empty.
    QString record(const QString& childName, int timeoutMs = 120000);
    // Replays the recording; the checker runs on each distinct tree, from the
    // first acknowledgement on.
    Result check(const Checker& checker, bool fromFirstAcknowledgement = true);
    // While the checker runs: the model of the tree it was given, and the
    // records applied to make it.
    Model checkedModel() const;
    int checkedCut() const;

    // For the workload: records an acknowledgement (a line of text).
    static void acknowledge(const QByteArray& what);
    // Whether the recorder can be used here (it is built with the tests).
    static bool available();

private:
    struct Private;
    std::unique_ptr<Private> _d;
};
