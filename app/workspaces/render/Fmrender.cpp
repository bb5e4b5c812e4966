#include "Fmrender.h"

#include <QApplication>
#include <algorithm>
#include <QFont>
#include <QFontMetrics>

#include "dshow/events.h"
#include "dshow/uuids.h"
#include "filters/common/MpegControl.h"
#include "services/PrivateMessages.h"
#include "vcl/msgtext.h"
#include "vcl/prompt.h"

TfmRender *fmRender = nullptr;

namespace {

constexpr LONGLONG kUnitsPerSecond = 10000000;

// a * b / c rounded to the nearest integer; -1 for a zero divisor.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const long long product = static_cast<long long>(a) * b;
  const long long half = (c < 0 ? -c : c) / 2;
  const long long rounded = ((product < 0) != (c < 0)) ? (product - ((c < 0) ? -half : half)) / c
                                                        : (product + ((c < 0) ? -half : half)) / c;
  return static_cast<int>(rounded);
}

// The error box of a graph error, as the program shows every HRESULT: no
// step text, the code and its text, the error icon.
void ShowGraphError(QWidget *owner, HRESULT hr) {
  const QString text = vcl::HResultText(hr);
  const QString code = QString::number(static_cast<unsigned>(hr), 16);
  vcl::Prompts().MessageBox(owner,
                            QStringLiteral("\r\n(return code=0x%1): %2").arg(code, text.isEmpty() ? "Unknown" : text),
                            "ShowHresultMessage", MB_OK | MB_ICONERROR);
}

}  // namespace

TfmRender::TfmRender(QWidget *parent) : vcl::TForm(parent) {
  setWindowTitle("Render Progress");
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(484, 108);

  lbFileName = new orvex::TShadowLabel(this);
  lbFileName->SetAutoSize(true);
  lbFileName->SetFontUseSystem(orvex::sftMenu);
  lbFileName->move(10, 20);

  pbBlocks = new orvex::TCGauge(this);
  pbBlocks->setGeometry(10, 39, 464, 21);
  pbBlocks->SetForeColor(0xFF0000);  // clBlue

  lbTime = new QLabel("00:00:00", this);
  QFont bold = lbTime->font();
  bold.setBold(true);
  lbTime->setFont(bold);
  lbTime->setStyleSheet("color: blue");
  lbTime->move(10, 62);
  lbTime->adjustSize();

  btCancel = new QPushButton("Cancel", this);
  btCancel->setGeometry(384, 69, 90, 31);
  btCancel->setFont(bold);
  btCancel->setStyleSheet("color: teal");
  btCancel->setCursor(Qt::BusyCursor);
  connect(btCancel, &QPushButton::clicked, this, [this] { btCancelClick(); });

  tmTime = new vcl::TTimer(this);
  tmTime->SetInterval(300);
  tmTime->SetEnabled(false);
  tmTime->OnTimer = [this] { tmTimeTimer(); };

  OnShow = [this] { FormShow(); };
  OnClose = [this] { FormClose(); };
  // Closed (Esc) while the file is being put in place: that is Cancel, and
  // the window stays until the commit has seen it.
  OnCloseQuery = [this](bool &canClose) {
    if (!m_committing) return;
    m_cancelled = true;
    canClose = false;
  };
  SetMessageHandler([this](vcl::TMessage &message) {
    if (message.Msg != DM_GRAPHNOTIFY) return false;
    // Once the window has closed its result stands: late events are taken
    // off the queue and change nothing.
    DoGraphNotify(reinterpret_cast<IMediaControl *>(message.LParam), isVisible());
    return true;
  });
  fmRender = this;
}

TfmRender::~TfmRender() {
  tmTime->SetEnabled(false);
  RestoreCursor();
  m_screenSaver.Resume();
  if (ModalResult() == vcl::mrOk) {
    // The time is taken now, when the window goes.
    vcl::Prompts().MessageBox(nullptr,
                              FileName + " created sucessfully.\n[time used - " + FormatElapsedTime(Now() - m_startTime) +
                                  "]",
                              "Render Information", MB_OK);
  }
  if (fmRender == this) fmRender = nullptr;
}

LONGLONG TfmRender::Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

QString TfmRender::FormatElapsedTime(LONGLONG time100ns) {
  const int seconds = static_cast<int>(time100ns / kUnitsPerSecond);
  return QString::asprintf("%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

void TfmRender::FormShow() {
  if (!OnStart) {
    // Closed once the modal loop runs: nothing is started.
    QMetaObject::invokeMethod(this, [this] { SetModalResult(vcl::mrAbort); }, Qt::QueuedConnection);
    return;
  }
  m_screenSaver.Suspend();
  m_completed = false;
  m_finished = false;
  m_cancelled = false;
  m_startTime = Now();
  tmTime->SetEnabled(true);
  ShowFileName();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_cursorSet = true;
  pbBlocks->SetProgress(0);
  pbBlocks->SetMaxValue(ProgressMax);
  OnStart();
}

void TfmRender::ShowFileName() {
  // The window keeps its size: a name too long for it gives way in the
  // middle, so that its folder's start and its own end (the extension)
  // stay in sight; the tip holds it whole.
  const int room = width() - 2 * lbFileName->x() - lbFileName->ShadowXPos();
  const QString shown = QFontMetrics(lbFileName->CanvasFont()).elidedText(FileName, Qt::ElideMiddle, room);
  lbFileName->SetWideCaption(shown);
  lbFileName->setToolTip(shown == FileName ? QString() : FileName);
  // A large font keeps the line above the gauge.
  const int top = std::clamp(pbBlocks->y() - lbFileName->height(), 0, 20);
  lbFileName->move(lbFileName->x(), top);
}

void TfmRender::RestoreCursor() {
  if (!m_cursorSet) return;
  m_cursorSet = false;
  QApplication::restoreOverrideCursor();
}

void TfmRender::FormClose() {
  tmTime->SetEnabled(false);
  m_screenSaver.Resume();
}

void TfmRender::tmTimeTimer() {
  if (!OnGetProgress) return;
  const int progress = OnGetProgress();
  if (progress < 0) return;
  pbBlocks->SetProgress(progress);
  lbTime->setText(FormatElapsedTime(Now() - m_startTime));
}

void TfmRender::btCancelClick() {
  if (m_committing) {
    m_cancelled = true;
    return;
  }
  FinishRender();
}

void TfmRender::FinishRender() {
  if (!OnStop || m_finished) return;
  m_finished = true;
  OnStop();
  tmTime->SetEnabled(false);
  bool saved = m_completed;
  if (saved && OnCommit) {
    // A click on Cancel that came in with the completion, or while the file
    // was flushed, is served before the commit replaces the target.
    m_committing = true;
    saved = OnCommit([this] {
      // Posted events first: the completion itself arrived as one, and a
      // loop run from inside it would not send those queued behind it.
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
      return m_cancelled;
    });
    m_committing = false;
  }
  RestoreCursor();
  if (saved) pbBlocks->SetProgress(pbBlocks->MaxValue());
  update();
  SetModalResult(saved ? vcl::mrOk : vcl::mrCancel);
}

void TfmRender::SourceProgress(LONG seconds, LONG percent) {
  // From the first event on, only the source's reports count.
  tmTime->SetEnabled(false);
  if (ProgressSource) {
    // Several sources may send this event: read the chosen one's own position.
    GUID format = TIME_FORMAT_NONE;
    ProgressSource->GetTimeFormat(&format);
    const bool switched = format != TIME_FORMAT_BYTE;
    if (switched && FAILED(ProgressSource->SetTimeFormat(&TIME_FORMAT_BYTE))) return;
    LONGLONG position = 0, length = 0;
    const bool read = SUCCEEDED(ProgressSource->GetDuration(&length)) &&
                      SUCCEEDED(ProgressSource->GetCurrentPosition(&position));
    if (switched) ProgressSource->SetTimeFormat(&format);
    if (!read || length <= 0) return;
    position = std::clamp<LONGLONG>(position, 0, length);
    pbBlocks->SetProgress(static_cast<int>(static_cast<__int128>(position) * pbBlocks->MaxValue() / length));
    // The event's seconds may be another source's: the window's own clock.
    lbTime->setText(FormatElapsedTime(Now() - m_startTime));
    return;
  }
  lbTime->setText(FormatElapsedTime(static_cast<LONGLONG>(seconds) * kUnitsPerSecond));
  pbBlocks->SetProgress(MulDiv(percent, pbBlocks->MaxValue(), 100));
}

void TfmRender::DoGraphNotify(IMediaControl *control, bool act) {
  if (!control) return;
  CComPtr<IMediaEvent> events;
  if (FAILED(control->QueryInterface(IID_IMediaEvent, reinterpret_cast<void **>(&events))) || !events) return;
  LONG code = 0;
  LONG_PTR param1 = 0, param2 = 0;
  while (SUCCEEDED(events->GetEvent(&code, &param1, &param2, 0))) {
    events->FreeEventParams(code, param1, param2);
    if (!act || m_finished) continue;  // the first ending decides
    switch (code) {
      case EC_COMPLETE:
        m_completed = true;
        FinishRender();
        break;
      case EC_USERABORT:
        FinishRender();
        break;
      case EC_ERRORABORT:
        ShowGraphError(this, static_cast<HRESULT>(param1));
        FinishRender();
        break;
      case EC_SOURCE_PROGRESS:
        SourceProgress(static_cast<LONG>(param1), static_cast<LONG>(param2));
        break;
      default:
        break;
    }
  }
}
