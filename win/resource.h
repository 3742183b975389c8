/* The Win32 window's resources and the identifiers of its controls, for
 * the window, its resource script and a test tool that reads the window
 * from another process: plain C, no other header needed. */
#ifndef VESK_WIN_RESOURCE_H
#define VESK_WIN_RESOURCE_H

/* The top-level window's class, for FindWindow. */
#define VESK_WINDOW_CLASS L"VeskUpdaterWindow"

/* Child controls of the window. */
#define IDC_STATUS    1001 /* static: the status line */
#define IDC_PROGRESS  1002 /* msctls_progress32: the upgrade's progress */
#define IDC_PHASE     1003 /* static: the text on the bar ("0%", "Verifying...") */
#define IDC_LOAD      1004 /* button "Load File", then the chosen file's name */
#define IDC_UPGRADE   1005 /* button "Upgrade" */
#define IDC_UNITS     1006 /* combobox: which Vesk, hidden unless there is a choice */
#define IDC_REASON    1007 /* static: why the last upgrade or open failed */
#define IDC_SIGNATURE 1008 /* static: the chosen file's signer, or the plan */
#define IDC_HINT      1009 /* static: what to do now */
#define IDC_FILE      1010 /* static: the chosen file's size */

/* The close question's buttons. */
#define IDC_STOP_CLOSE 1101 /* "Stop and Close" */
#define IDC_KEEP       1102 /* "Keep Upgrading" */
#define IDC_QUESTION   1103 /* static: the question */

/* Keyboard commands (the accelerator table). */
#define IDM_OPEN 2001 /* Ctrl+O: "Load File" */
#define IDM_QUIT 2002 /* Ctrl+Q: close */

#define IDR_ACCELERATORS 100

#endif
