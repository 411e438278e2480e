/*
 * Gives records value semantics: copying a handle shares one counted Data, and data() makes a
 * private copy before a write unless the handle is the sole holder or the Data is linked. Reads go
 * through constData(), whose own reference keeps the Data alive even if the handle is reassigned
 * meanwhile. Equality tries pointer identity, then the cached hash, then the virtual field
 * comparison. EqualityScope and the Equals set handed down through compare() end recursion on
 * pairs already being compared.
 */
#include "Wemba/Model/ModelObject.h"

#include "Wemba/Logging/Log.h"
#include "Wemba/Model/ModelInfoRegistry.h"
#include "Wemba/Model/ModelToString.h"
#include "Wemba/Model/ModelVisitor.h"
#include "Wemba/Model/ObjectInfo.h"
#include "Wemba/Model/SimpleHash.h"

const int ModelObject::Type = ModelInfoRegistry::registerType<ModelObject>();

namespace {
// Records in log lines and messages print as their text form.
const bool recordsPrintAsText = ModelToString::registerWithPrettyPrint();
} // namespace

ModelObject::ModelObject() : ModelObject(EmptyData::instance()) {}

ModelObject::ModelObject(const Data* data) : _data(const_cast<Data*>(data))
{
    WEMBA_ASSERT(data != nullptr);
    _data->acquire();
}

ModelObject::ModelObject(const ModelObject& other) : _data(other._data)
{
    if (_data)
        _data->acquire();
}

// The reference travels with the pointer, so the count does not change. The source is left null,
// and data() or constData() on it trips the assertion until it is assigned again.
ModelObject::ModelObject(ModelObject&& other) noexcept : _data(other._data)
{
    other._data = nullptr;
}

ModelObject& ModelObject::operator=(const ModelObject& other)
{
    // Taking a counted reference first means the two mutexes are held in turn, not together, so
    // two threads assigning a = b and b = a cannot deadlock. It also makes self-assignment work: a
    // count of 1 goes to 2 here, 3 at acquire(), and back to 1 once previous and taken are
    // released.
    RefCntPointer<const Data> taken = other.constData();
    WEMBA_ASSERT(taken.get() != nullptr);
    Data* previous;
    {
        QMutexLocker lock(&_mutex);
        previous = _data;
        _data = const_cast<Data*>(taken.get());
        _data->acquire();
    }
    // Released after unlocking, because the last release deletes the Data together with the field
    // values it holds.
    if (previous)
        previous->release();
    return *this;
}

ModelObject& ModelObject::operator=(ModelObject&& other) noexcept
{
    if (this == &other)
        return *this;
    // Between the two locked blocks this local alone owns the reference, so it needs neither
    // acquire() nor release().
    Data* taken;
    {
        QMutexLocker lock(&other._mutex);
        taken = other._data;
        other._data = nullptr;
    }
    Data* previous;
    {
        QMutexLocker lock(&_mutex);
        previous = _data;
        _data = taken;
    }
    if (previous)
        previous->release();
    return *this;
}

ModelObject::~ModelObject()
{
    if (_data)
        _data->release();
}

// Returns the pointer with a reference already counted for the caller, which constData() adopts.
// Counting under the lock stops another thread's assignment from freeing the Data between the read
// and the acquire.
ModelObject::Data* ModelObject::loadData() const
{
    QMutexLocker lock(&_mutex);
    WEMBA_ASSERT(_data != nullptr);
    _data->acquire();
    return _data;
}

ModelObject::RefCntPointer<ModelObject::Data> ModelObject::data()
{
    QMutexLocker lock(&_mutex);
    WEMBA_ASSERT(_data != nullptr);
    WEMBA_ASSERT(_data->referenceCount());
    // The returned pointer counts as a holder too. While it is alive, a second data() call on the
    // same unlinked handle sees 2 and detaches, so writes through the first pointer no longer
    // reach the handle; keep it short-lived. The cached hash is cleared because the caller may now
    // change fields.
    if (_data->referenceCount() == 1 || _data->isLinked()) {
        _data->resetSimpleHash();
        return RefCntPointer<Data>(_data);
    }
    // The copy arrives with count 1, which becomes this handle's reference, so it is not acquired
    // again; the returned pointer raises it to 2.
    Data* copy = _data->copy();
    WEMBA_ASSERT(copy != nullptr);
    copy->resetSimpleHash();
    _data->release();
    _data = copy;
    return RefCntPointer<Data>(_data);
}

ModelObject::RefCntPointer<const ModelObject::Data> ModelObject::constData() const
{
    return RefCntPointer<const Data>::adopt(loadData());
}

ModelObject ModelObject::empty() const
{
    return ModelObject(constData()->create());
}

bool ModelObject::isEmpty() const
{
    return *this == empty();
}

ModelObject& ModelObject::link()
{
    // data() detaches first, so handles that shared the Data before this call stay outside the
    // link; those copied afterwards are in it.
    data()->setLinked(true);
    return *this;
}

ModelObject& ModelObject::unlink()
{
    // Linked Data is handed out in place, so this clears the flag for every handle sharing it.
    // They go on sharing until one of them writes and detaches.
    data()->setLinked(false);
    return *this;
}

ModelObject& ModelObject::unlinkAll()
{
    return unlink();
}

bool ModelObject::linksTo(const ModelObject& other) const
{
    RefCntPointer<const Data> mine = constData();
    RefCntPointer<const Data> theirs = other.constData();
    // Sharing alone is not enough: plain copies also point to one Data until the first write.
    return mine->isLinked() && mine.get() == theirs.get();
}

int ModelObject::compare(const ModelObject& other) const
{
    RefCntPointer<const Data> left = constData();
    RefCntPointer<const Data> right = other.constData();
    if (left.get() == right.get())
        return 0;
    return left->compare(right.get());
}

int ModelObject::compare(const ModelObject& other, Equals* visited) const
{
    RefCntPointer<const Data> left = constData();
    RefCntPointer<const Data> right = other.constData();
    if (left.get() == right.get())
        return 0;
    return left->compare(right.get(), visited);
}

bool ModelObject::operator==(const ModelObject& other) const
{
    RefCntPointer<const Data> left = constData();
    RefCntPointer<const Data> right = other.constData();
    if (left.get() == right.get())
        return true;
    // Equal records must hash equally, so different hashes settle the answer; the assertion
    // cross-checks that rule against the field comparison.
    const quint64 hl = left->simpleHash(nullptr);
    const quint64 hr = right->simpleHash(nullptr);
    if (hl != hr) {
        WEMBA_ASSERT(left->compare(right.get()) != 0);
        return false;
    }
    if (left->compare(right.get()) == 0)
        return true;
    LOG_WARNING("SimpleHash hash collision found.", *this, other);
    return false;
}

ModelObject::operator QVariant() const
{
    return constData()->toQVariant();
}

ModelObject ModelObject::fromQVariant(const QVariant& value)
{
    if (!inQVariant(value))
        return ModelObject();
    // Every record class is exactly a handle, so any record in a variant can
    // be read as a ModelObject.
    return *static_cast<const ModelObject*>(value.constData());
}

bool ModelObject::inQVariant(const QVariant& value)
{
    return ModelInfoRegistry::_types().contains(value.userType());
}

ObjectInfo ModelObject::info()
{
    static const ObjectInfo info(QStringLiteral("ModelObject"), ModelObject(), QByteArray(""), List<FieldInfo>());
    return info;
}

uint qHash(const ModelObject& record, uint seed)
{
    const quint64 h = record.constData()->simpleHash(nullptr);
    quint64 k = SimpleHash::integerValue(static_cast<qint64>(h));
    // The seed is sign-extended to 64 bits: 0xFFFFFFFF becomes -1 and flips every bit of k, while
    // seed 0 changes nothing before the mix.
    k ^= static_cast<quint64>(static_cast<qint64>(static_cast<int>(seed)));
    k = SimpleHash::mix(k);
    return static_cast<uint>(k);
}

// Data

ModelObject::Data::Data(int count) : _referenceCount(count) {}

ModelObject::Data::~Data() = default;

void ModelObject::Data::acquire() const
{
    // A count of -1 marks static Data that is neither counted nor freed. It also differs from 1,
    // so data() copies such Data instead of writing to it.
    if (_referenceCount.loadRelaxed() != -1)
        _referenceCount.ref();
}

void ModelObject::Data::release() const
{
    if (_referenceCount.loadRelaxed() == -1)
        return;
    if (!_referenceCount.deref())
        delete this;
}

quint64 ModelObject::Data::simpleHash(const Visited* visited) const
{
    // 0 stands for "not computed yet", which is why calculateSimpleHash() must not return it.
    const quint64 cached = _simpleHash.load(std::memory_order_relaxed);
    if (cached != 0)
        return cached;
    const quint64 hash = calculateSimpleHash(visited);
    WEMBA_ASSERT(hash != 0);
    _simpleHash.store(hash, std::memory_order_relaxed);
    return hash;
}

int ModelObject::Data::compare(const Data* other) const
{
    Equals visited;
    return compare(other, &visited);
}

// EmptyData

const ModelObject::EmptyData* ModelObject::EmptyData::instance()
{
    // The initial count of 1 is never given up, so the instance is not deleted, and any handle on
    // it sees at least 2 and copies before writing.
    static const EmptyData* const instance = new EmptyData(1);
    return instance;
}

int ModelObject::EmptyData::typeId() const
{
    return ModelObject::Type;
}

ObjectInfo ModelObject::EmptyData::objectInfo() const
{
    return ModelObject::info();
}

const ModelObject::Data* ModelObject::EmptyData::create() const
{
    return instance();
}

ModelObject::Data* ModelObject::EmptyData::copy() const
{
    return new EmptyData(1);
}

QVariant ModelObject::EmptyData::toQVariant() const
{
    return QVariant::fromValue(ModelObject(this));
}

QVariant ModelObject::EmptyData::get(int) const
{
    return QVariant();
}

bool ModelObject::EmptyData::set(int, const QVariant&)
{
    return false;
}

int ModelObject::EmptyData::compare(const Data* other, Equals*) const
{
    return ModelObject::info().compare(other->objectInfo());
}

void ModelObject::EmptyData::visit(ModelVisitor& visitor) const
{
    if (visitor.enterObject(ModelObject(this)))
        visitor.exitObject();
}

quint64 ModelObject::EmptyData::calculateSimpleHash(const Visited*) const
{
    return 0xbaf5e7befd1af1c3ULL;
}

// EqualityScope

ModelObject::EqualityScope::EqualityScope(Equals* visited, const Data* left, const Data* right)
    : _visited(visited), _pair(left < right ? qMakePair(left, right) : qMakePair(right, left))
{
    // The pair is stored lower address first, so comparing (a, b) and (b, a) finds the same entry.
    // A hit means the pair is still being compared further up or was already found equal.
    _alreadyVisited = _visited->contains(_pair);
    if (!_alreadyVisited)
        _visited->insert(_pair);
}

ModelObject::EqualityScope::~EqualityScope()
{
    // An unequal pair has to leave the set, or a later lookup would take it for equal. A scope
    // that found the pair already present leaves it to the scope that inserted it.
    if (!_alreadyVisited && !_equal)
        _visited->remove(_pair);
}
