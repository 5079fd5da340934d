#include "platform/win_error.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>

namespace platform {
namespace {

struct SystemMessage {
  uint32_t id;
  std::u16string_view text;
};

// The English texts of the system message table for the numbers this program
// meets, as FormatMessage returns them (inserts left in place, closing line
// break included). Sorted by number.
constexpr SystemMessage kSystemMessages[] = {
    {0, u"The operation completed successfully.\r\n"},
    {1, u"Incorrect function.\r\n"},
    {2, u"The system cannot find the file specified.\r\n"},
    {3, u"The system cannot find the path specified.\r\n"},
    {4, u"The system cannot open the file.\r\n"},
    {5, u"Access is denied.\r\n"},
    {6, u"The handle is invalid.\r\n"},
    {7, u"The storage control blocks were destroyed.\r\n"},
    {8, u"Not enough memory resources are available to process this command.\r\n"},
    {9, u"The storage control block address is invalid.\r\n"},
    {10, u"The environment is incorrect.\r\n"},
    {11, u"An attempt was made to load a program with an incorrect format.\r\n"},
    {12, u"The access code is invalid.\r\n"},
    {13, u"The data is invalid.\r\n"},
    {14, u"Not enough memory resources are available to complete this operation.\r\n"},
    {15, u"The system cannot find the drive specified.\r\n"},
    {16, u"The directory cannot be removed.\r\n"},
    {17, u"The system cannot move the file to a different disk drive.\r\n"},
    {18, u"There are no more files.\r\n"},
    {19, u"The media is write protected.\r\n"},
    {20, u"The system cannot find the device specified.\r\n"},
    {21, u"The device is not ready.\r\n"},
    {22, u"The device does not recognize the command.\r\n"},
    {23, u"Data error (cyclic redundancy check).\r\n"},
    {24, u"The program issued a command but the command length is incorrect.\r\n"},
    {25, u"The drive cannot locate a specific area or track on the disk.\r\n"},
    {26, u"The specified disk or diskette cannot be accessed.\r\n"},
    {27, u"The drive cannot find the sector requested.\r\n"},
    {28, u"The printer is out of paper.\r\n"},
    {29, u"The system cannot write to the specified device.\r\n"},
    {30, u"The system cannot read from the specified device.\r\n"},
    {31, u"A device attached to the system is not functioning.\r\n"},
    {32, u"The process cannot access the file because it is being used by another process.\r\n"},
    {33, u"The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {34, u"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1.\r\n"},
    {36, u"Too many files opened for sharing.\r\n"},
    {38, u"Reached the end of the file.\r\n"},
    {39, u"The disk is full.\r\n"},
    {50, u"The request is not supported.\r\n"},
    {51,
     u"Windows cannot find the network path. Verify that the network path is correct and the destination computer "
     u"is not busy or turned off. If Windows still cannot find the network path, contact your network "
     u"administrator.\r\n"},
    {53, u"The network path was not found.\r\n"},
    {54, u"The network is busy.\r\n"},
    {55, u"The specified network resource or device is no longer available.\r\n"},
    {59, u"An unexpected network error occurred.\r\n"},
    {64, u"The specified network name is no longer available.\r\n"},
    {65, u"Network access is denied.\r\n"},
    {67, u"The network name cannot be found.\r\n"},
    {80, u"The file exists.\r\n"},
    {82, u"The directory or file cannot be created.\r\n"},
    {86, u"The specified network password is not correct.\r\n"},
    {87, u"The parameter is incorrect.\r\n"},
    {109, u"The pipe has been ended.\r\n"},
    {110, u"The system cannot open the device or file specified.\r\n"},
    {111, u"The file name is too long.\r\n"},
    {112, u"There is not enough space on the disk.\r\n"},
    {120, u"This function is not supported on this system.\r\n"},
    {122, u"The data area passed to a system call is too small.\r\n"},
    {123, u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, u"The specified module could not be found.\r\n"},
    {127, u"The specified procedure could not be found.\r\n"},
    {131, u"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {132, u"The file pointer cannot be set on the specified device or file.\r\n"},
    {145, u"The directory is not empty.\r\n"},
    {161, u"The specified path is invalid.\r\n"},
    {170, u"The requested resource is in use.\r\n"},
    {183, u"Cannot create a file when that file already exists.\r\n"},
    {206, u"The filename or extension is too long.\r\n"},
    {223, u"The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {230, u"The pipe state is invalid.\r\n"},
    {231, u"All pipe instances are busy.\r\n"},
    {232, u"The pipe is being closed.\r\n"},
    {233, u"No process is on the other end of the pipe.\r\n"},
    {234, u"More data is available.\r\n"},
    {258, u"The wait operation timed out.\r\n"},
    {259, u"No more data is available.\r\n"},
    {267, u"The directory name is invalid.\r\n"},
    {995, u"The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {996, u"Overlapped I/O event is not in a signaled state.\r\n"},
    {997, u"Overlapped I/O operation is in progress.\r\n"},
    {998, u"Invalid access to memory location.\r\n"},
    {1004, u"Invalid flags.\r\n"},
    {1005,
     u"The volume does not contain a recognized file system.\r\nPlease make sure that all required file system "
     u"drivers are loaded and that the volume is not corrupted.\r\n"},
    {1006, u"The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
    {1060, u"The specified service does not exist as an installed service.\r\n"},
    {1062, u"The service has not been started.\r\n"},
    {1110, u"The media in the drive may have changed.\r\n"},
    {1117, u"The request could not be performed because of an I/O device error.\r\n"},
    {1167, u"The device is not connected.\r\n"},
    {1168, u"Element not found.\r\n"},
    {1200, u"The specified device name is invalid.\r\n"},
    {1203,
     u"The network path was either typed incorrectly, does not exist, or the network provider is not currently "
     u"available. Please try retyping the path or contact your network administrator.\r\n"},
    {1219,
     u"Multiple connections to a server or shared resource by the same user, using more than one user name, are "
     u"not allowed. Disconnect all previous connections to the server or shared resource and try again.\r\n"},
    {1222, u"The network is not present or not started.\r\n"},
    {1223, u"The operation was canceled by the user.\r\n"},
    {1225, u"The remote computer refused the network connection.\r\n"},
    {1231,
     u"The network location cannot be reached. For information about network troubleshooting, see Windows "
     u"Help.\r\n"},
    {1237, u"The operation could not be completed. A retry should be performed.\r\n"},
    {1314, u"A required privilege is not held by the client.\r\n"},
    {1326, u"The user name or password is incorrect.\r\n"},
    {1355, u"The specified domain either does not exist or could not be contacted.\r\n"},
    {1359, u"An internal error occurred.\r\n"},
    {1392, u"The file or directory is corrupted and unreadable.\r\n"},
    {1450, u"Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, u"This operation returned because the timeout period expired.\r\n"},
    {1785, u"The disk media is not recognized. It may not be formatted.\r\n"},
    {1812, u"The specified image file did not contain a resource section.\r\n"},
    {1813, u"The specified resource type cannot be found in the image file.\r\n"},
    {1814, u"The specified resource name cannot be found in the image file.\r\n"},
    {1816, u"Not enough quota is available to process this command.\r\n"},
    {1921, u"The name of the file cannot be resolved by the system.\r\n"},
    {2202, u"The specified username is invalid.\r\n"},
    {2250, u"This network connection does not exist.\r\n"},
    {10054, u"An existing connection was forcibly closed by the remote host.\r\n"},
    {10060,
     u"A connection attempt failed because the connected party did not properly respond after a period of time, or "
     u"established connection failed because connected host has failed to respond.\r\n"},
    {10061, u"No connection could be made because the target machine actively refused it.\r\n"},
};

constexpr bool sorted_by_id() {
  for (size_t i = 1; i < std::size(kSystemMessages); ++i)
    if (kSystemMessages[i - 1].id >= kSystemMessages[i].id) return false;
  return true;
}
static_assert(sorted_by_id(), "system messages must stay sorted by number");

} // namespace

int32_t win_error_from_errno(int errno_value) noexcept {
  switch (errno_value) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kErrorAccessDenied; // Windows refuses to open a directory as a file this way
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EEXIST: return kErrorFileExists; // directory creation reports kErrorAlreadyExists itself
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EFBIG: return kErrorFileTooLarge;
    case EIO: return kErrorIoDevice;
    case ECANCELED: return kErrorCancelled;
    case ETIMEDOUT: return kErrorTimeout;
    case EROFS: return 19;         // ERROR_WRITE_PROTECT
    case EBUSY: return 170;        // ERROR_BUSY
    case ENAMETOOLONG: return 206; // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EAGAIN: return 1450; // ERROR_NO_SYSTEM_RESOURCES: out of processes, threads or locks
    case EXDEV: return 17;    // ERROR_NOT_SAME_DEVICE
    case EMFILE:
    case ENFILE: return 4; // ERROR_TOO_MANY_OPEN_FILES
    case ETXTBSY: return kErrorSharingViolation;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    case ESPIPE: return 132; // ERROR_SEEK_ON_DEVICE
    case ENOTTY: return 1;   // ERROR_INVALID_FUNCTION
    case ENXIO:
    case ENODEV: return 21;         // ERROR_NOT_READY
    case ELOOP: return 1921;        // ERROR_CANT_RESOLVE_FILENAME
    case ECONNREFUSED: return 1225; // ERROR_CONNECTION_REFUSED
    default: return 31;             // ERROR_GEN_FAILURE
  }
}

std::optional<std::u16string> system_message(uint32_t message_id) {
  const auto* begin = std::begin(kSystemMessages);
  const auto* end = std::end(kSystemMessages);
  const auto* it =
      std::lower_bound(begin, end, message_id, [](const SystemMessage& m, uint32_t id) { return m.id < id; });
  if (it == end || it->id != message_id) return std::nullopt;
  return std::u16string(it->text);
}

} // namespace platform
