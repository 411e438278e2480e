#pragma once

#include "Wemba/Model/ModelAnchoredDepthFirstWalker.h"

#include <QString>
#include <QStringList>
#include <QVariant>

// The one-line text of a record for log lines and messages, for example
//   Extension(name: "ab", value: 0102 "..", mandatory: +1 0x0000000000000001)
// Lists stand in [], sets in {}; a repeated record value shows its anchor
// after its type name where it is first written ("Inner:0(...)") and "→0"
// where it repeats. Values of fields named password or passphrase are hidden.
class ModelToString : private ModelAnchoredDepthFirstWalker {
public:
    ModelToString();

    static QString convert(const ModelObject& record);
    void write(const ModelObject& record);
    const QString& text() const { return _text; }

    // Makes prettyPrint show every record in a variant as its text.
    static bool registerWithPrettyPrint();

private:
    void onEnterObject() override;
    void onExitObject() override;
    void onReference(const ModelObject& record, unsigned anchor) override;
    void onEnterField() override;
    void onEnterList() override;
    void onExitList() override;
    void onEnterSet() override;
    void onExitSet() override;
    void onEnum(unsigned value) override;
    void onInteger(qint64 value) override;
    void onByteArray(const QByteArray& value) override;
    void onString(const QString& value) override;
    void onDateTime(const QDateTime& value) override;
    void onAny(const QVariant& value);
    bool hidden() const;

    QString _text;
    QStringList _hiddenNames;
};
