#pragma once

#include "Wemba/Model/ModelDepthFirstWalker.h"

#include <QHash>

// A depth-first walker that first numbers the record values met more than
// once (anchors, in the order of their second meeting), so that a writer can
// write each such value once, where it is first met, and refer to it later:
// the first occurrence is entered with currentAnchor() set to its number,
// later ones reach onReference().
class ModelAnchoredDepthFirstWalker : public ModelDepthFirstWalker {
public:
    ModelAnchoredDepthFirstWalker() = default;

    // Numbers the anchors of the graph under root; call before visiting it.
    void setRoot(const ModelObject& root);

    virtual void onReference(const ModelObject&, unsigned) {}
    virtual void onEmptyObject(const ModelObject&) {}

    void onTreeEdge(const ModelObject& record) override;
    void onCrossEdge(const ModelObject& record, unsigned number) override;
    void onBackEdge(const ModelObject& record, unsigned position) override;

protected:
    // The anchor number of the record being entered, -1 for none.
    int currentAnchor() const { return _currentAnchor; }

private:
    // The first pass: numbers every record value met a second time.
    class AnchorCollector : public ModelDepthFirstWalker {
    public:
        void onCrossEdge(const ModelObject& record, unsigned) override { collect(record); }
        void onBackEdge(const ModelObject& record, unsigned) override { collect(record); }
        QHash<ModelObject, unsigned> _anchors;

    private:
        void collect(const ModelObject& record);
        unsigned _nextAnchor = 0;
    };

    void reference(const ModelObject& record);

    ModelObject _root;
    QHash<ModelObject, unsigned> _anchors;
    int _currentAnchor = -1;
};
