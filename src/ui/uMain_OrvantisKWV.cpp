#include "ui/uMain_OrvantisKWV.h"

// Everything that differs is chosen by the look: the style sheet's colours, the logos, the
// device-list header, the blank waiting label and the gesture table.
TfrmMain_OrvantisKWV::TfrmMain_OrvantisKWV(TSessionMaker AMakeSession, QWidget* AParent)
    : TfrmMain(std::move(AMakeSession), TLook::Orvantis, AParent) {}
