// The graphics library's file-system driver: every operation is a call of
// the storage API on a File of the "storage" record.

#include "lib/lvgl_addons/fs/lv_fs.h"

#include "applications/services/storage/storage.h"
#include "core/check.h"
#include "core/record.h"

namespace {

Storage* storage_of(lv_fs_drv_t* drv) {
    tarn_check(drv && drv->user_data);
    return static_cast<Storage*>(drv->user_data);
}

lv_fs_res_t result(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

void* fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    File* file = storage_file_alloc(storage_of(drv));
    const FS_AccessMode access = mode == LV_FS_MODE_RD ? FSAM_READ : FSAM_READ_WRITE;
    if(!storage_file_open(file, path, access, FSOM_OPEN_EXISTING)) {
        storage_file_free(file);
        return nullptr;
    }
    return file;
}

lv_fs_res_t fs_close(lv_fs_drv_t* drv, void* file_p) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    const bool ok = storage_file_close(file);
    storage_file_free(file);
    return result(ok);
}

// A short count at the end of a file is no error; a failed read (the card
// went away, a damaged cluster chain) is, and says so, so that a decoder
// does not take a half-filled buffer for the file's contents.
lv_fs_res_t fs_read(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    const size_t read = storage_file_read(file, buf, btr);
    if(br) *br = (uint32_t)read;
    return result(storage_file_get_error(file) == FSE_OK);
}

lv_fs_res_t fs_write(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    const size_t written = storage_file_write(file, buf, btw);
    if(bw) *bw = (uint32_t)written;
    return LV_FS_RES_OK;
}

lv_fs_res_t fs_seek(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence) {
    (void)drv;
    File* file = static_cast<File*>(file_p);
    uint64_t target = 0;
    switch(whence) {
    case LV_FS_SEEK_SET:
        target = pos;
        break;
    case LV_FS_SEEK_CUR:
        target = storage_file_tell(file) + pos;
        break;
    case LV_FS_SEEK_END: {
        const uint64_t size = storage_file_size(file);
        target = pos <= size ? size - pos : 0;
        break;
    }
    default:
        target = 0;
        break;
    }
    return result(storage_file_seek(file, (uint32_t)target, true));
}

lv_fs_res_t fs_tell(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p) {
    (void)drv;
    *pos_p = (uint32_t)storage_file_tell(static_cast<File*>(file_p));
    return LV_FS_RES_OK;
}

void* fs_dir_open(lv_fs_drv_t* drv, const char* path) {
    File* dir = storage_file_alloc(storage_of(drv));
    if(!storage_dir_open(dir, path)) {
        storage_file_free(dir);
        return nullptr;
    }
    return dir;
}

lv_fs_res_t fs_dir_read(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len) {
    (void)drv;
    const uint16_t length = fn_len > UINT16_MAX ? UINT16_MAX : (uint16_t)fn_len;
    return result(storage_dir_read(static_cast<File*>(rddir_p), nullptr, fn, length));
}

lv_fs_res_t fs_dir_close(lv_fs_drv_t* drv, void* rddir_p) {
    (void)drv;
    File* dir = static_cast<File*>(rddir_p);
    const bool ok = storage_dir_close(dir);
    storage_file_free(dir);
    return result(ok);
}

} // namespace

extern "C" {

lv_fs_drv_t lv_storage_fs_driver;

void lv_storage_driver_init(void) {
    lv_fs_drv_init(&lv_storage_fs_driver);
    lv_storage_fs_driver.letter = 'C';
    lv_storage_fs_driver.cache_size = 0;
    lv_storage_fs_driver.ready_cb = nullptr;
    lv_storage_fs_driver.open_cb = fs_open;
    lv_storage_fs_driver.close_cb = fs_close;
    lv_storage_fs_driver.read_cb = fs_read;
    lv_storage_fs_driver.write_cb = fs_write;
    lv_storage_fs_driver.seek_cb = fs_seek;
    lv_storage_fs_driver.tell_cb = fs_tell;
    lv_storage_fs_driver.dir_open_cb = fs_dir_open;
    lv_storage_fs_driver.dir_read_cb = fs_dir_read;
    lv_storage_fs_driver.dir_close_cb = fs_dir_close;
    lv_storage_fs_driver.user_data = tarn_record_open(RECORD_STORAGE);
    lv_fs_drv_register(&lv_storage_fs_driver);
}

} // extern "C"
