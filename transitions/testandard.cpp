// The effects this library brings, in registration order.
#include "transitions/teblend.h"
#include "transitions/tefuse.h"
#include "transitions/tewipe.h"
#include "transitions/transeff.h"

// TransitionList calls this before every return of the registry, so these calls repeat. The order
// of the lines is the registration order.
void RegisterStandardTransitions() {
  RegisterTransition<TFlickerFreeTransition>("TFlickerFreeTransition");
  RegisterTransition<TBlendTransition>("TBlendTransition");
  RegisterTransition<TFuseTransition>("TFuseTransition");
  RegisterTransition<TWipeTransition>("TWipeTransition");
}
