/*
 * Holds the one set of record type ids, created on first use so that registration during static
 * initialisation finds it ready.
 */
#include "Wemba/Model/ModelInfoRegistry.h"

QSet<int>& ModelInfoRegistry::_types()
{
    static QSet<int> types;
    return types;
}
