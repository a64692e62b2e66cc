/*
 * Raises EDatabaseError, prefixing the message with the component's name when a named component is
 * given.
 */
#include "platform/data/dberrors.h"

#include "platform/rtl/classes.h"

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) throw EDatabaseError(component->Name() + ": " + message);
  throw EDatabaseError(message);
}
