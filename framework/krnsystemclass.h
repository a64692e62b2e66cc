// The base of the framework's components: a component with one text
// property, About, that the framework's components share.
//
// The unit also carries a page of its own (a page, its style sheet and a
// picture, linked into the program as resources of type "KRN_SYSTEM"). On
// 7 July of 1980 the program shows it once at start-up through the desktop's
// opener; on any other date nothing happens. Start-up here is the making of
// the program's first framework component: the resources and the program
// runner are themselves static objects, so a static object of this unit
// could run before them.
#pragma once

#include <string>

#include "platform/rtl/classes.h"

class TKRNSystemComponent : public TComponent {
 public:
  explicit TKRNSystemComponent(TComponent* owner);

  const std::string& About() const { return about_; }
  void SetAbout(const std::string& value) { about_ = value; }

 private:
  std::string about_;
};

// The unit's start-up for the date given: on 7 July 1980 the page is opened
// from the program's folder (KRNOpenSystemPage); answers whether it was.
bool KRNSystemStartup(Word year, Word month, Word day, const std::string& programFolder);

// The page's files in "<programFolder>/KRN_SYSTEM/" (index.html, logo.gif,
// ostrel.css), each written from the program's resources when missing; when
// that folder cannot be written, a private temporary folder takes them. The
// page is then handed to "xdg-open" (an argument vector, no shell). Answers
// whether the opener was started.
bool KRNOpenSystemPage(const std::string& programFolder);
