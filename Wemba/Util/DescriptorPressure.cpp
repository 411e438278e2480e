#include "Wemba/Util/DescriptorPressure.h"

DescriptorPressure& DescriptorPressure::instance()
{
    // Never deleted: connections to it outlive any order of static
    // destruction.
    static DescriptorPressure* const pressure = new DescriptorPressure();
    return *pressure;
}

void DescriptorPressure::raise()
{
    emit instance().raised();
}
