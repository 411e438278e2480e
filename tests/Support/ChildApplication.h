#pragma once

// The application object of a test child: a QCoreApplication whose command
// line is the child's name alone. QCoreApplication keeps a reference to its
// argument count, which therefore lives in the object, ahead of the base.
//
//   TEST_CHILD(someChild)
//   {
//       TestSupport::ChildApplication application("someChild");
//       ...
//       return application.exec();
//   }

#include <QCoreApplication>

#include <cstring>

namespace TestSupport {

namespace Detail {

struct ChildArguments {
    explicit ChildArguments(const char* childName)
    {
        std::strncpy(name, childName, sizeof name - 1);
    }

    int argc = 1;
    char name[128] = {};
    char* argv[2] = {name, nullptr};
};

} // namespace Detail

class ChildApplication : private Detail::ChildArguments, public QCoreApplication {
public:
    explicit ChildApplication(const char* childName)
        : Detail::ChildArguments(childName), QCoreApplication(argc, argv)
    {
    }
};

} // namespace TestSupport
