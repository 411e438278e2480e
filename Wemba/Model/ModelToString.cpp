/*
 * Writes a record as text while the walker base class drives the traversal: each callback appends
 * its piece to _text, with brackets on enter and exit and values in between. Integers, strings,
 * bytes and dates all pass through onAny(), while enums are resolved to names in onEnum(); both
 * check hidden() before printing a value.
 */
#include "Wemba/Model/ModelToString.h"

#include "Wemba/Model/ModelEnumInfo.h"
#include "Wemba/Util/PrettyPrint.h"

namespace {
const QString HiddenMarker = QStringLiteral("\u226Ahidden\u226B");
const QString InvalidMarker = QStringLiteral("\u226Ainvalid\u226B");
} // namespace

ModelToString::ModelToString() : _hiddenNames{QStringLiteral("passphrase"), QStringLiteral("password")} {}

QString ModelToString::convert(const ModelObject& record)
{
    ModelToString writer;
    writer.write(record);
    return writer._text;
}

// Appends to the text collected so far, so a second call on the same writer continues after the
// first record; convert() uses a fresh writer each time.
void ModelToString::write(const ModelObject& record)
{
    setRoot(record);
    record.constData()->visit(*this);
}

// inQVariant() is the filter that selects the variants the lambda gets. The constant result lets a
// namespace-scope constant trigger the registration during static initialisation.
bool ModelToString::registerWithPrettyPrint()
{
    PrettyPrint::registerFormatter(&ModelObject::inQVariant, PrettyPrint::Place::Record, [](const QVariant& value) {
        return convert(ModelObject::fromQVariant(value));
    });
    return true;
}

bool ModelToString::hidden() const
{
    return _hiddenNames.contains(currentField().name(), Qt::CaseInsensitive);
}

void ModelToString::onEnterObject()
{
    _text += objectInfo().name();
    // A negative anchor means that the record has none to show, and only the type name is written.
    if (currentAnchor() >= 0)
        _text += QStringLiteral(":%1").arg(currentAnchor());
    _text += QLatin1Char('(');
}

void ModelToString::onExitObject()
{
    _text += QLatin1Char(')');
}

void ModelToString::onReference(const ModelObject&, unsigned anchor)
{
    _text += QStringLiteral("\u2192%1").arg(anchor);
}

void ModelToString::onEnterField()
{
    // The separator depends on the field index, not on the text so far: index 0 gets none, giving
    // "a: 1, b: 2".
    if (currentField().index() > 0)
        _text += QStringLiteral(", ");
    _text += currentField().name() + QStringLiteral(": ");
}

void ModelToString::onEnterList()
{
    _text += QLatin1Char('[');
}

void ModelToString::onExitList()
{
    _text += QLatin1Char(']');
}

void ModelToString::onEnterSet()
{
    _text += QLatin1Char('{');
}

void ModelToString::onExitSet()
{
    _text += QLatin1Char('}');
}

void ModelToString::onEnum(unsigned value)
{
    if (hidden()) {
        _text += HiddenMarker;
        return;
    }
    const QVariant& type = currentField().elementType();
    if (type.userType() == qMetaTypeId<ModelEnumInfo>()) {
        const ModelEnumInfo info = type.value<ModelEnumInfo>();
        // The value indexes the list of names: with three names, 0 to 2 print a name and 3 falls
        // through to the invalid marker.
        if (value < info.values().size()) {
            _text += info.values()[value];
            return;
        }
    }
    _text += InvalidMarker;
}

void ModelToString::onInteger(qint64 value)
{
    onAny(QVariant::fromValue(value));
}

void ModelToString::onByteArray(const QByteArray& value)
{
    onAny(QVariant(value));
}

void ModelToString::onString(const QString& value)
{
    onAny(QVariant(value));
}

void ModelToString::onDateTime(const QDateTime& value)
{
    onAny(QVariant(value));
}

void ModelToString::onAny(const QVariant& value)
{
    _text += hidden() ? HiddenMarker : prettyPrint(value);
}
