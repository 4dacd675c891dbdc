/* A stand-in for the EZ-USB general-purpose driver, loaded by Wine's device host for the Wine
 * tests: \\.\ezusb-0 is another device (ids 1234:5678), \\.\ezusb-1 answers with the recorder's
 * ids. It checks the sizes of every call, echoes what it was handed so that the caller can check
 * the records, and counts opens and closes. Vendor requests IN with these codes report back:
 *   0xEE: the last request's 10-byte block, its data length (16-bit) and up to 64 bytes of its
 *         OUT data;
 *   0xED: opens, closes, bytes written, the written bytes' hash, the last pipe, the requests
 *         cancelled, the share mode of the last open of the recorder's name and the descriptor
 *         reads of the recorder (32-bit each).
 * Any other IN request returns its own block, its length and then bytes 0xA0, 0xA1 ...
 * A vendor request OUT with code 0xEC, to either device, sets how the recorder meets one kind of
 * call, from its 8 data bytes: an NTSTATUS (32-bit) to fail it with, the kind (a request code;
 * 0xFF every bulk transfer; 0xFE every open of the recorder's name; 0xFD every vendor request;
 * 0xFC every descriptor read of the recorder, which makes it look away)
 * and a flag: 1 leaves it pending until it is cancelled, and then ends it with the status when
 * one is given (STATUS_CANCELLED otherwise). All zero: every call is answered again.
 * The kind 0xFB does not change how calls are met: with the flag 1 the recorder's name is taken
 * away (its device left the bus), with 0 it is given back.
 * Bulk transfers move at most 1000 bytes per call; reads give bytes (n * 7) & 0xFF for a running
 * count n, writes fold every byte into the hash (hash * 31 + byte). */
#include <ntddk.h>

#define IOCTL_DESCRIPTOR 0x00222004
#define IOCTL_VENDOR 0x00222059
#define IOCTL_BULK_READ 0x0022204E
#define IOCTL_BULK_WRITE 0x00222051
#define BULK_LIMIT 1000
#define DEVICE_COUNT 2
#define CONFIGURE 0xEC
#define KIND_BULK 0xFF
#define KIND_OPEN 0xFE
#define KIND_VENDOR 0xFD
#define KIND_DESCRIPTOR 0xFC
#define KIND_UNPLUG 0xFB

static PDEVICE_OBJECT gDevices[DEVICE_COUNT];
static LONG gOpens, gCloses;
static UCHAR gLastBlock[10];
static USHORT gLastLength;
static UCHAR gLastOut[64];
static ULONG gWritten, gWriteHash, gReadCount, gLastPipe;
static LONG gCancels, gDescriptorReads;
static ULONG gLastShare;
static int gUnplugged;
static NTSTATUS gFailStatus;
static UCHAR gFailKind, gPending;

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static void Put32(UCHAR* bytes, ULONG value) {
  for (int i = 0; i < 4; ++i) bytes[i] = (UCHAR)(value >> (8 * i));
}

static NTSTATUS OnCreate(PDEVICE_OBJECT device, PIRP irp) {
  if (device == gDevices[1] && gFailKind == KIND_OPEN && gFailStatus != STATUS_SUCCESS) {
    return Complete(irp, gFailStatus, 0);
  }
  if (device == gDevices[1]) {
    gLastShare = IoGetCurrentIrpStackLocation(irp)->Parameters.Create.ShareAccess;
  }
  InterlockedIncrement(&gOpens);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static void NTAPI OnCancel(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  InterlockedIncrement(&gCancels);
  Complete(irp, gFailStatus != STATUS_SUCCESS ? gFailStatus : STATUS_CANCELLED, 0);
}

/* Leaves the call pending until the caller cancels it. */
static NTSTATUS Hold(PIRP irp) {
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, OnCancel);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    InterlockedIncrement(&gCancels);
    Complete(irp, STATUS_CANCELLED, 0);
  }
  return STATUS_PENDING;
}

/* Takes the recorder's name away, as when its device leaves the bus, or gives it back. */
static void Unplug(int unplug) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, L"\\Device\\ezusb-1");
  RtlInitUnicodeString(&link, L"\\DosDevices\\ezusb-1");
  if (unplug && !gUnplugged) IoDeleteSymbolicLink(&link);
  if (!unplug && gUnplugged) IoCreateSymbolicLink(&link, &name);
  gUnplugged = unplug;
}

static void Configure(const UCHAR* data, ULONG length) {
  if (length < 8) return;
  if (data[4] == KIND_UNPLUG) {
    Unplug(data[5]);
    return;
  }
  gFailStatus = (NTSTATUS)((ULONG)data[0] | ((ULONG)data[1] << 8) | ((ULONG)data[2] << 16) |
                           ((ULONG)data[3] << 24));
  gFailKind = data[4];
  gPending = data[5];
}

static NTSTATUS OnClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  InterlockedIncrement(&gCloses);
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS VendorRequest(const UCHAR* block, UCHAR* data, ULONG length, ULONG* moved) {
  if (length > 0xFFFF || (length > 0 && data == NULL)) return STATUS_INVALID_PARAMETER;
  *moved = length;
  if (block[0] == 0) { /* OUT: the data handed over is what goes to the device */
    RtlCopyMemory(gLastBlock, block, 10);
    gLastLength = (USHORT)length;
    RtlZeroMemory(gLastOut, sizeof(gLastOut));
    RtlCopyMemory(gLastOut, data, length < sizeof(gLastOut) ? length : sizeof(gLastOut));
    return STATUS_SUCCESS;
  }
  UCHAR reply[96];
  RtlZeroMemory(reply, sizeof(reply));
  if (block[4] == 0xEE) {
    RtlCopyMemory(reply, gLastBlock, 10);
    reply[10] = (UCHAR)gLastLength;
    reply[11] = (UCHAR)(gLastLength >> 8);
    RtlCopyMemory(reply + 12, gLastOut, sizeof(gLastOut));
  } else if (block[4] == 0xED) {
    Put32(reply, (ULONG)gOpens);
    Put32(reply + 4, (ULONG)gCloses);
    Put32(reply + 8, gWritten);
    Put32(reply + 12, gWriteHash);
    Put32(reply + 16, gLastPipe);
    Put32(reply + 20, (ULONG)gCancels);
    Put32(reply + 24, gLastShare);
    Put32(reply + 28, (ULONG)gDescriptorReads);
  } else {
    RtlCopyMemory(gLastBlock, block, 10);
    gLastLength = (USHORT)length;
    RtlCopyMemory(reply, block, 10);
    reply[10] = (UCHAR)length;
    reply[11] = (UCHAR)(length >> 8);
    for (ULONG i = 12; i < sizeof(reply); ++i) reply[i] = (UCHAR)(0xA0 + i - 12);
  }
  for (ULONG i = 0; i < length; ++i) data[i] = i < sizeof(reply) ? reply[i] : 0x55;
  return STATUS_SUCCESS;
}

static NTSTATUS OnControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR* input = irp->AssociatedIrp.SystemBuffer;
  if (code == IOCTL_DESCRIPTOR) { /* buffered: one buffer in and out */
    if (inputLength != 18 || outputLength != 18) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    const int recorder = device == gDevices[1];
    if (recorder) InterlockedIncrement(&gDescriptorReads);
    if (recorder && gFailKind == KIND_DESCRIPTOR && gPending) return Hold(irp);
    if (recorder && gFailKind == KIND_DESCRIPTOR && gFailStatus != STATUS_SUCCESS) {
      return Complete(irp, gFailStatus, 0);
    }
    for (int i = 0; i < 18; ++i) input[i] = (UCHAR)(0x10 + i);
    input[8] = recorder ? 0xC4 : 0x34;
    input[9] = recorder ? 0x10 : 0x12;
    input[10] = recorder ? 0x11 : 0x78;
    input[11] = recorder ? 0x45 : 0x56;
    return Complete(irp, STATUS_SUCCESS, 18);
  }
  if (code != IOCTL_VENDOR && code != IOCTL_BULK_READ && code != IOCTL_BULK_WRITE) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  UCHAR* data = NULL;
  if (outputLength > 0 && irp->MdlAddress != NULL) {
    data = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  }
  if (code == IOCTL_VENDOR && inputLength == 10 && input[0] == 0 && input[4] == CONFIGURE) {
    Configure(data, data != NULL ? outputLength : 0);
    return Complete(irp, STATUS_SUCCESS, outputLength);
  }
  if (device == gDevices[1] && gFailKind != 0 && gFailKind != KIND_OPEN &&
      (code == IOCTL_VENDOR
           ? inputLength == 10 && (input[4] == gFailKind || gFailKind == KIND_VENDOR)
           : gFailKind == KIND_BULK)) {
    if (gPending) return Hold(irp);
    if (gFailStatus != STATUS_SUCCESS) return Complete(irp, gFailStatus, 0);
  }
  ULONG moved = 0;
  NTSTATUS status = STATUS_SUCCESS;
  if (code == IOCTL_VENDOR) {
    status = inputLength == 10 ? VendorRequest(input, data, outputLength, &moved)
                               : STATUS_INVALID_PARAMETER;
  } else if (inputLength != 4 || outputLength > 16384 || data == NULL) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    gLastPipe = (ULONG)input[0] | ((ULONG)input[1] << 8) | ((ULONG)input[2] << 16) |
                ((ULONG)input[3] << 24);
    moved = outputLength < BULK_LIMIT ? outputLength : BULK_LIMIT;
    for (ULONG i = 0; i < moved; ++i) {
      if (code == IOCTL_BULK_READ) {
        data[i] = (UCHAR)(gReadCount++ * 7);
      } else {
        gWriteHash = gWriteHash * 31 + data[i];
        ++gWritten;
      }
    }
  }
  return Complete(irp, status, NT_SUCCESS(status) ? moved : 0);
}

static void OnUnload(PDRIVER_OBJECT driver) {
  (void)driver;
  for (int i = 0; i < DEVICE_COUNT; ++i) {
    WCHAR linkText[] = L"\\DosDevices\\ezusb-0";
    linkText[sizeof(linkText) / sizeof(WCHAR) - 2] = (WCHAR)(L'0' + i);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkText);
    IoDeleteSymbolicLink(&link);
    if (gDevices[i] != NULL) IoDeleteDevice(gDevices[i]);
  }
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  (void)registryPath;
  driver->MajorFunction[IRP_MJ_CREATE] = OnCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = OnClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = OnControl;
  driver->DriverUnload = OnUnload;
  for (int i = 0; i < DEVICE_COUNT; ++i) {
    WCHAR nameText[] = L"\\Device\\ezusb-0";
    WCHAR linkText[] = L"\\DosDevices\\ezusb-0";
    nameText[sizeof(nameText) / sizeof(WCHAR) - 2] = (WCHAR)(L'0' + i);
    linkText[sizeof(linkText) / sizeof(WCHAR) - 2] = (WCHAR)(L'0' + i);
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, nameText);
    RtlInitUnicodeString(&link, linkText);
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &gDevices[i]);
    if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
      OnUnload(driver);
      return status;
    }
  }
  return STATUS_SUCCESS;
}
