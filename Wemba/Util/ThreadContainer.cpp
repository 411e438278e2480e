/*
 * Ends and joins the thread first, since destroying a running QThread aborts.
 */
#include "ThreadContainer.h"

ThreadContainer::ThreadContainer(std::unique_ptr<QThread> thread) : _thread(std::move(thread))
{
}

ThreadContainer::~ThreadContainer()
{
    if (!_thread)
        return;
    _thread->quit();
    _thread->wait();
    _thread.reset();
}
