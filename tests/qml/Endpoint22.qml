// SPDX-License-Identifier: BSD-3-Clause
import Morvane 2.2

// An endpoint as a 2.2 document makes it: with the members of revision 2.
MorvaneEndpoint {}
