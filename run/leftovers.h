/* leftovers.h: removes what earlier runs left behind in the game folder and its data folder,
 * so that nothing a run does not keep on purpose outlives it. */
#ifndef QV_LEFTOVERS_H
#define QV_LEFTOVERS_H

/* At the start of a run: removes, in the game folder and data/, the temporary files of runs
 * that no longer exist and every patch (*.qvdelta): no run keeps a patch past its end. */
void UPD_SweepLeftovers(void);

/* After the walk over the catalogue: removes the partials (NAME.qvpart and its side file) of
 * installers in the game folder that no executable record offers in this run, unless a
 * running updater holds them. Does nothing when an executable record's offer is unknown (its
 * name text could not be fetched). */
void UPD_DropUnofferedInstallerPartials(void);

#endif
