#pragma once

#include <QStringList>

// The writers of the crash writer program, each run until the test that
// started it kills it (see main.cpp). Each returns the program's exit status.
namespace CrashWriters {

int daraFiles(const QStringList& args);
int daraStore(const QStringList& args);
int forest(const QStringList& args);
int forestMigrate(const QStringList& args);

} // namespace CrashWriters
