/*
 * Gives the abstract timer its destructor, which does no work itself.
 */
#include "Pylvan/Realm/Timer.h"

Realm::Timer::~Timer() = default;
