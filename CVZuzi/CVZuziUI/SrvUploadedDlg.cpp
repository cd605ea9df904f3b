/*
 * Shows recent uploads, merging rows the local service reports with rows the server returns. The
 * constructor asks the service for its configuration; once valid settings arrive, configArrived
 * asks for the local upload list and sends a recent_uploads server request, filtered to this node
 * while the checkbox is ticked. Replies come back through SvcCmdProc, which forwards them to the
 * dialog until the destructor detaches it, and every arrival or problem rebuilds the whole list in
 * redraw. Local rows are drawn before server rows, followed by a problem text or a waiting line.
 */
#include "CVZuzi/CVZuziUI/SrvUploadedDlg.h"

#include "CVZuzi/CVZuziUI/Resources.h"
#include "CVZuzi/CVZuziUI/SvcCmdProcessor.h"
#include "CVZuzi/CVZuziUI/ViewRules.h"
#include "CVZuzi/core/RecentUploads.h"
#include "common/commands/Commands.h"
#include "foundation/inet/RequestI.h"
#include "foundation/ipc/SvcProxy.h"
#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/sizer.h>
#include <wx/treelist.h>

namespace {

// Column indices in the order the constructor appends the columns; RowOrder and redraw rely on
// this order.
enum Column { DOCUMENTS, UPLOADED, STATUS, LETTERS, ID };

// Each local upload becomes a row with one document, its name and its status; a missing name or
// status reads as empty text.
std::vector<SrvUploadedDlg::Row> localRowsFrom(const json::Object& reply)
{
    const json::Array vals = reply.get("vals").asArray();
    std::vector<SrvUploadedDlg::Row> rows;
    for (std::size_t i = 0; i < vals.size(); ++i) {
        const json::Object item = vals.at(i).asObject();
        SrvUploadedDlg::Row row;
        row.documents.push_back(item.get("name").strOrEmpty());
        row.status = item.get("sts").strOrEmpty();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Unlike the local rows, fields here are read with asString and asInteger rather than strOrEmpty;
// a json::Exc from a malformed reply is caught by the caller and shown as a problem.
std::vector<SrvUploadedDlg::Row> serverRowsFrom(const json::Object& reply)
{
    const json::Array result = reply.get("result").asArray();
    std::vector<SrvUploadedDlg::Row> rows;
    for (std::size_t i = 0; i < result.size(); ++i) {
        const json::Object upload = result.at(i).asObject();
        SrvUploadedDlg::Row row;
        // The ID column shows only the first six characters of cvid; a shorter id is kept whole,
        // since substr stops at the end.
        row.shortId = upload.get("cvid").asString().substr(0, 6);
        const json::Array documents = upload.get("documents").asArray();
        for (std::size_t d = 0; d < documents.size(); ++d)
            row.documents.push_back(documents.at(d).asObject().get("file").asString());
        row.uploaded = upload.get("uploaded").asInteger();
        row.status = upload.get("sts").asString();
        row.statusCode = upload.get("status_code").asInteger();
        row.letters = upload.get("letter_count").asInteger();
        rows.push_back(std::move(row));
    }
    return rows;
}

// Sorts by the column's own kind: times and counts as numbers, texts alphabetically.
class RowOrder : public wxTreeListItemComparator {
public:
    // Numeric columns take their key from the item's client data "uploaded letters": for "500 12",
    // BeforeFirst gives 500 for Uploaded and AfterFirst gives 12 for Letters. Items without data,
    // such as document children or the waiting line, fall back to case-insensitive text
    // comparison.
    int Compare(wxTreeListCtrl* list, unsigned column, wxTreeListItem a, wxTreeListItem b) override
    {
        if (column == UPLOADED || column == LETTERS) {
            const auto* ra = static_cast<wxStringClientData*>(list->GetItemData(a));
            const auto* rb = static_cast<wxStringClientData*>(list->GetItemData(b));
            if (ra && rb) {
                const auto key = [column](const wxStringClientData* d) {
                    long long uploaded = 0, letters = 0;
                    wxString(d->GetData()).BeforeFirst(' ').ToLongLong(&uploaded);
                    wxString(d->GetData()).AfterFirst(' ').ToLongLong(&letters);
                    return column == UPLOADED ? uploaded : letters;
                };
                return key(ra) < key(rb) ? -1 : key(ra) > key(rb) ? 1 : 0;
            }
        }
        return list->GetItemText(a, column).CmpNoCase(list->GetItemText(b, column));
    }
};

} // namespace

// Receives the service's replies for the dialog through a raw pointer that the destructor clears
// with detach, so replies arriving after the dialog is gone are dropped.
class SrvUploadedDlg::SvcCmdProc : public SvcCmdProcessor {
public:
    SvcCmdProc(SvcSession& session, SrvUploadedDlg* dlg) : SvcCmdProcessor(session), m_dlg(dlg) {}
    void detach() { m_dlg = nullptr; }
    void sendCmd(std::shared_ptr<Ipc::CmdI> cmd) { send(session().proxy(), std::move(cmd)); }

    void process(Ipc::GetCfg& cmd) override
    {
        if (m_dlg)
            m_dlg->configArrived(cmd.pSetts());
    }

    void process(Ipc::GetUploads& cmd) override
    {
        if (!m_dlg)
            return;
        try {
            m_dlg->localRowsArrived(localRowsFrom(cmd.resp()));
        } catch (const json::Exc& e) {
            m_dlg->showProblem("Invalid service response. " + std::string(e.what()));
        }
    }

    void process(Ipc::ServerRequest& cmd) override
    {
        // A reply to a request made before "From this node only" was toggled is stale.
        if (!m_dlg || &cmd != m_latestServerCall)
            return;
        // A JSON-RPC error in the reply is shown instead of rows; an empty text means there was
        // none.
        const std::string error = Inet::RequestI::jRPCRespError(cmd.srvResponse());
        if (!error.empty())
            return m_dlg->showProblem("Server responded with error. " + error);
        try {
            m_dlg->serverRowsArrived(serverRowsFrom(cmd.srvResponse()));
        } catch (const json::Exc& e) {
            m_dlg->showProblem("Invalid server response. " + std::string(e.what()));
        }
    }

    // Any failed command, local or server, ends the waiting state with a problem text.
    void processFailure(Ipc::CmdI&, const std::string& text) override
    {
        if (m_dlg)
            m_dlg->showProblem("Service communication fault. " + text);
    }

    // Address of the newest server request, set by requestServerList; process(ServerRequest&)
    // compares against it to drop replies to earlier requests.
    const Ipc::CmdI* m_latestServerCall = nullptr;

private:
    SrvUploadedDlg* m_dlg;
};

SrvUploadedDlg::SrvUploadedDlg(wxWindow* parent, SvcSession& session)
    : wxDialog(parent, wxID_ANY, "Corvane Zuzi Recent Uploads", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER)
{
    SetIcon(appIcon());
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    // Ticked by default, so the first server request is limited to this node.
    m_thisNode = new wxCheckBox(this, wxID_ANY, "&From this node only");
    m_thisNode->SetValue(true);
    m_thisNode->SetToolTip("To see all account uploads uncheck this box");
    top->Add(m_thisNode, 0, wxALIGN_CENTER_VERTICAL);
    top->AddStretchSpacer();
    auto* portal = new wxHyperlinkCtrl(this, wxID_ANY, "Tarnell Portal", CVZ_PORTAL_URL);
    portal->SetToolTip("To see more information click to open Tarnell Web Portal");
    top->Add(portal, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(top, 0, wxEXPAND | wxALL, 8);

    const wxSize size = FromDIP(wxSize(760, 420));
    m_list = new wxTreeListCtrl(this, wxID_ANY, wxDefaultPosition, size, wxTL_SINGLE);
    m_list->AppendColumn("Documents", size.GetWidth() / 3, wxALIGN_LEFT, wxCOL_RESIZABLE | wxCOL_SORTABLE);
    m_list->AppendColumn("Uploaded", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxCOL_RESIZABLE | wxCOL_SORTABLE);
    m_list->AppendColumn("Status", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxCOL_RESIZABLE | wxCOL_SORTABLE);
    m_list->AppendColumn("Letters", wxCOL_WIDTH_AUTOSIZE, wxALIGN_RIGHT, wxCOL_RESIZABLE | wxCOL_SORTABLE);
    m_list->AppendColumn("ID", wxCOL_WIDTH_AUTOSIZE, wxALIGN_LEFT, wxCOL_RESIZABLE | wxCOL_SORTABLE);
    // Static so the comparator outlives the list control, which keeps only its pointer.
    static RowOrder order;
    m_list->SetItemComparator(&order);
    column->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT, 8);
    column->Add(new wxButton(this, wxID_CLOSE, "&Close"), 0, wxALIGN_RIGHT | wxALL, 8);
    SetSizerAndFit(column);

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CLOSE); }, wxID_CLOSE);
    // Before settings arrive there is no account to query, so toggling does nothing; otherwise
    // server rows and any problem are cleared and requested again, while local rows stay.
    m_thisNode->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) {
        if (!m_settings)
            return;
        m_serverAnswered = false;
        m_serverRows.clear();
        m_problem.clear();
        requestServerList();
        redraw();
    });

    m_proc = std::make_shared<SvcCmdProc>(session, this);
    // Placeholder until the configuration arrives; the first redraw removes it.
    m_list->AppendItem(m_list->GetRootItem(), "Waiting for response...");
    m_proc->sendCmd(std::make_shared<Ipc::GetCfg>(m_proc));
    CentreOnParent();
}

// Commands still in flight were given m_proc and may reply later; detaching keeps those replies
// from reaching the destroyed dialog.
SrvUploadedDlg::~SrvUploadedDlg() { m_proc->detach(); }

// Without valid settings the placeholder is removed and nothing more is requested, leaving the
// list empty.
void SrvUploadedDlg::configArrived(std::unique_ptr<Settings> settings)
{
    if (!settings || !settings->valid()) {
        m_list->DeleteAllItems();
        return;
    }
    m_settings = std::move(settings);
    m_proc->sendCmd(std::make_shared<Ipc::GetUploads>(m_proc));
    requestServerList();
    redraw();
}

void SrvUploadedDlg::requestServerList()
{
    json::Object params;
    // pstatus is always sent as true; uploader_id narrows the list to this node only while the
    // checkbox is ticked.
    params.set("account", m_settings->account()).set("pstatus", json::Value(true));
    if (m_thisNode->GetValue())
        params.set("uploader_id", json::Value(static_cast<long long>(m_settings->nodeId())));
    auto call = std::make_shared<Ipc::ServerRequest>(m_proc, "recent_uploads", params, nullptr);
    // Recorded before sending, so the check in process(ServerRequest&) accepts this request's
    // reply and rejects any earlier one.
    m_proc->m_latestServerCall = call.get();
    m_proc->sendCmd(std::move(call));
}

void SrvUploadedDlg::localRowsArrived(const std::vector<Row>& rows)
{
    // Local rows go in at the front of the list.
    m_localRows.insert(m_localRows.begin(), rows.begin(), rows.end());
    redraw();
}

void SrvUploadedDlg::serverRowsArrived(const std::vector<Row>& rows)
{
    m_serverAnswered = true;
    // Rows are appended; the checkbox handler clears m_serverRows before asking again, so rows
    // from the two filters do not mix.
    m_serverRows.insert(m_serverRows.end(), rows.begin(), rows.end());
    Log::line(LogPriority::Notice) << "Recent uploads shown: " << m_localRows.size() << " current, "
                                   << m_serverRows.size() << " at the server";
    redraw();
}

void SrvUploadedDlg::showProblem(const std::string& text)
{
    // A problem also counts as an answer, so the waiting line gives way to the problem text.
    m_serverAnswered = true;
    m_problem = text;
    Log::line(LogPriority::Notice) << "Recent uploads problem shown: " << text;
    redraw();
}

void SrvUploadedDlg::redraw()
{
    // Rebuilt from scratch on every change, which also drops the initial waiting placeholder.
    m_list->DeleteAllItems();
    const wxTreeListItem root = m_list->GetRootItem();
    for (const std::vector<Row>* rows : {&m_localRows, &m_serverRows}) {
        for (const Row& row : *rows) {
            const std::string documents = RecentUploads::documentsCell(row.documents);
            if (g_LogVerbose)
                Log::line(LogPriority::Trace) << "Recent uploads row: " << escapeControls(documents);
            const wxTreeListItem item = m_list->AppendItem(
                root, wxString::FromUTF8(documents), -1, -1,
                new wxStringClientData(std::to_string(row.uploaded) + " " + std::to_string(row.letters)));
            m_list->SetItemText(item, UPLOADED, wxString::FromUTF8(RecentUploads::uploadedCell(row.uploaded)));
            m_list->SetItemText(item, STATUS, wxString::FromUTF8(row.status));
            // Zero letters shows as an empty cell, while sorting still uses 0 from the client
            // data.
            m_list->SetItemText(item, LETTERS, row.letters ? std::to_string(row.letters) : std::string());
            m_list->SetItemText(item, ID, wxString::FromUTF8(row.shortId));
            // A row with two or more documents gets a child item for each; a single document
            // appears only in the row itself.
            if (row.documents.size() >= 2)
                for (const std::string& document : row.documents)
                    m_list->AppendItem(item, wxString::FromUTF8(document));
        }
    }
    // A problem text takes the place of the waiting line; either goes after all rows.
    if (!m_problem.empty())
        m_list->AppendItem(root, wxString::FromUTF8(m_problem));
    else if (!m_serverAnswered)
        m_list->AppendItem(root, "Waiting for server response...");
    // Widths are refit after each rebuild; the Documents column keeps its fixed third of the
    // initial width.
    for (unsigned c = UPLOADED; c <= ID; ++c)
        m_list->SetColumnWidth(c, wxCOL_WIDTH_AUTOSIZE);
}
