// The About window: program name and version, legal notice, company, and
// the versions of the registered source and multiplexer libraries.
#pragma once

#include <QLabel>

#include "vcl/forms.h"

class TfmAbout : public QWidget {
 public:
  explicit TfmAbout(QWidget *parent = nullptr);
  QLabel *lbSoftwareVersion, *lbRight, *lbCompanyName, *lbDecodeFilterVersion, *lbEncodeFilterVersion;
};

// The library file registered for a class (InprocServer32), empty when none.
QString GetFilterFilePath(REFCLSID clsid);

class TAboutWindow : public vcl::TForm {
 public:
  explicit TAboutWindow(QWidget *parent = nullptr);
  TfmAbout *Panel() const { return m_panel; }

 private:
  TfmAbout *m_panel;
};
