#pragma once
// Tests find a screen's widgets and timers by their object names: the screens keep them private.
#include <gtest/gtest.h>

#include <QObject>

// The object of that name and type inside AIn; a failure, and null, when there is none.
template <class T>
T* Named(const QObject* AIn, const char* AName) {
  T* found = AIn->findChild<T*>(AName);
  if (!found) ADD_FAILURE() << "no " << AName << " in the window";
  return found;
}
