/*
 * Gives the interface's virtual destructor its one out-of-line definition.
 */
#include "Pylvan/FileLock/ProjectRealms.h"

FileLock::ProjectRealms::~ProjectRealms() = default;
