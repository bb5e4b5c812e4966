// TmdiViewer: the window of the stream property view, made by the hub for one
// DM_SHOWFILEPROPERTY. It hosts one TfmMpegProperty: maximise and restore of
// its system menu switch the view's full screen instead, and
// DM_SHOWFILEPROPERTY and DM_TOGGLEFULLSCREEN go on to the view.
#pragma once

#include "Mpegproperty.h"
#include "vcl/forms.h"

class TmdiViewer : public vcl::TForm {
 public:
  explicit TmdiViewer(QWidget *parent = nullptr);
  TfmMpegProperty *Property() const { return m_property; }

 protected:
  void changeEvent(QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

 private:
  TfmMpegProperty *m_property;
  bool m_switching = false;
};
