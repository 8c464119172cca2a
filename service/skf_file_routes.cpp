// The /skf file routes. Names from requests are converted to GBK before the lock is
// taken; names the key listed go back to it unconverted.
#include "service/skf_file_routes.h"

#include "core/codecs.h"
#include "service/handler_support.h"
#include "service/replies.h"
#include "service/skf_route_support.h"

namespace velmora {
namespace {

// The application's file records keep what the last listing saw; a record of a file
// deleted since then is dropped when the key says the file is gone.
void forget_file(skf_application& app, const std::string& gbk_name) {
    app.files().remove_if([&](const skf_file& f) { return f.name() == gbk_name; });
}

// The failure of an operation on a file record: a file the key no longer has is a
// missing file (404), anything else a failed operation (500).
bool file_failure(skf_route_scope& scope, skf_application& app, const std::string& gbk_name,
                  result_code rc) {
    if (rc == SAR_FILE_NOT_EXIST) {
        forget_file(app, gbk_name);
        return scope.fail(rc, k_skf_not_found);
    }
    return scope.fail(rc);
}

}  // namespace

bool handle_skf_enumfiles(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_application* app = scope.application();
    if (!app) return false;
    std::vector<std::string> names;
    if (result_code rc = app->enum_files(names); rc != RESULT_OK)
        return scope.fail(rc, listing_error_status(rc));
    return scope.reply(data_reply(file_name_to_utf8(join_strings(names, k_list_separator))));
}

bool handle_skf_readfile(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    const ULONG seal = first_char_flag(req, "seal", "1");
    const bool named = param_present(req, "fname");
    skf_application* app = scope.application();
    if (!app) return false;

    std::string bytes;
    if (named) {
        std::string gbk_name;
        if (result_code rc = file_name_to_gbk(param_or(req, "fname"), gbk_name); rc != RESULT_OK)
            return scope.fail(rc);
        skf_file* file = scope.file(gbk_name);
        if (!file) return false;
        if (result_code rc = file->read(gbk_name, seal, bytes); rc != RESULT_OK)
            return file_failure(scope, *app, gbk_name, rc);
        return scope.reply(data_reply_tight(base64_encode(bytes)));
    }

    std::vector<std::string> names;
    if (result_code rc = app->enum_files(names); rc != RESULT_OK)
        return scope.fail(rc, listing_error_status(rc));
    result_code last = SAR_FILE_NOT_EXIST;
    for (const std::string& name : names) {
        skf_file* file = app->find_file(name);
        if (!file) continue;
        last = file->read(name, seal, bytes);
        if (last == RESULT_OK) return scope.reply(data_reply_tight(base64_encode(bytes)));
    }
    return scope.fail(last);
}

locked_step handle_skf_writefile(http_request& req, http_response& res) {
    std::string data = base64_decode(param_or(req, "data"));
    std::string gbk_name;
    const result_code name_rc = file_name_to_gbk(param_or(req, "fname"), gbk_name);
    return [&req, &res, data = std::move(data), gbk_name = std::move(gbk_name), name_rc] {
        skf_route_scope scope(req, res);
        skf_application* app = scope.application();
        if (!app) return false;
        if (name_rc != RESULT_OK) return scope.fail(name_rc);
        if (!app->is_open() && app->open() != RESULT_OK)
            return scope.fail(SAR_APPLICATION_NOT_EXISTS);
        // A record of this request only: the application's own records change when the
        // key is next listed or asked for a name it does not know yet.
        const skf_file file(app->module(), app->handle(), gbk_name);
        if (result_code rc = file.write(gbk_name, data); rc != RESULT_OK) return scope.fail(rc);
        return scope.reply(message_reply(skf_success_text(skf_success::writefile)));
    };
}

bool handle_skf_deletefile(http_request& req, http_response& res) {
    skf_route_scope scope(req, res);
    skf_application* app = scope.application();
    if (!app) return false;
    std::string gbk_name;
    if (result_code rc = file_name_to_gbk(param_or(req, "fname"), gbk_name); rc != RESULT_OK)
        return scope.fail(rc);
    skf_file* file = scope.file(gbk_name);
    if (!file) return false;
    if (result_code rc = file->remove(gbk_name); rc != RESULT_OK)
        return file_failure(scope, *app, gbk_name, rc);
    forget_file(*app, gbk_name);
    return scope.reply(message_reply(skf_success_text(skf_success::deletefile)));
}

}  // namespace velmora
