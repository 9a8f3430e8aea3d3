#pragma once
// The program's window: the same window in the Orvantis brand's look. It adds
// no field and no behaviour: colours, images, three texts, one list style and
// the gesture table.
#include "ui/uMain.h"

class TfrmMain_OrvantisKWV : public TfrmMain {
 public:
  explicit TfrmMain_OrvantisKWV(TSessionMaker AMakeSession, QWidget* AParent = nullptr);
};
