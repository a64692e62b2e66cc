// The base of the framework's components: a component with one text
// property, About, that the framework's components share.
//
// The unit opens no embedded page at start-up: nothing is launched from
// here, whatever the date.
#pragma once

#include <string>

#include "platform/rtl/classes.h"

class TKRNSystemComponent : public TComponent {
 public:
  explicit TKRNSystemComponent(TComponent* owner) : TComponent(owner) {}

  const std::string& About() const { return about_; }
  void SetAbout(const std::string& value) { about_ = value; }

 private:
  std::string about_;
};
